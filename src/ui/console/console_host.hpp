#pragma once
// ConsoleHost: the server window's controls as in-memory lists, for a
// server without a desktop. The program's main thread is the host's thread:
// it runs Run(), which executes posted work in order until Quit. Urgent
// work (the operator's commands, Quit) runs before ordinary work that has
// not started, so a backlog of reports never holds a command up. Lines are
// printed by a LinePrinter: a terminal that falls behind costs printed
// lines, never the host's thread.
//
// Thread rule: PostToHost, PostUrgent and Quit from any thread; everything
// else on the host's thread.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/window_host.hpp"
#include "ui/console/line_printer.hpp"

namespace quorvane {

class ServerWindow;

class ConsoleHost final : public WindowHost {
 public:
  // Event rows are printed to out as they are completed (time, text), with
  // at most print_queue lines waiting for out.
  explicit ConsoleHost(std::FILE* out, std::size_t print_queue = kDefaultPrintQueueLines);
  ~ConsoleHost() override;

  // The controller that receives the fields' change notifications.
  void SetController(ServerWindow* window) { window_ = window; }
  // That controller (null when none).
  ServerWindow* controller() const { return window_; }
  // Sets a field without a change notification (a value for this run only).
  void SetSilently(int id, const std::string& text) { texts_[id] = text; }
  // Executes posted work until Quit.
  void Run();
  // Ends Run after the urgent work posted before it; ordinary work still
  // waiting is dropped. Any thread.
  void Quit();
  // Runs fn on the host's thread before every ordinary work item that has
  // not started yet (urgent items keep their order). Any thread.
  void PostUrgent(std::function<void()> fn);
  // Queues one line for printing (escaped client bytes are the caller's
  // business); never waits for the terminal.
  void Print(const std::string& line);
  // Waits until every line queued so far is printed, or the timeout
  // passes; true when printed.
  bool FinishPrinting(std::chrono::milliseconds timeout) { return printer_.Flush(timeout); }

  // Rows of a list, column texts in order.
  const std::deque<std::vector<std::string>>& Rows(int list) { return lists_[list].rows; }

  // WindowHost
  std::string GetControlText(int id) override;
  void SetControlText(int id, const std::string& text) override;
  int ListClientWidth(int list) override;
  void ListInsertColumn(int list, int column, const std::string& heading, int width) override;
  void ListSetExtendedStyle(int list, std::uint32_t style) override;
  int ListInsertItem(int list, int index, const std::string& text) override;
  void ListSetItemText(int list, int index, int column, const std::string& text) override;
  std::string ListGetItemText(int list, int index, int column) override;
  int ListItemCount(int list) override;
  void ListDeleteItem(int list, int index) override;
  void ListDeleteAllItems(int list) override;
  void PostToHost(std::function<void()> fn) override;

 private:
  struct List {
    std::vector<std::string> headings;
    // A deque: the event log adds at the front and drops at the back.
    std::deque<std::vector<std::string>> rows;
  };
  void Push(std::deque<std::function<void()>>& queue, std::function<void()> fn);

  LinePrinter printer_;
  ServerWindow* window_ = nullptr;
  std::map<int, std::string> texts_;
  std::map<int, List> lists_;

  std::mutex mutex_;  // guards urgent_, queue_, quit_, closed_
  std::condition_variable wake_;
  std::deque<std::function<void()>> urgent_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  bool closed_ = false;
};

}  // namespace quorvane
