#pragma once
// ConsoleHost: the server window's controls as in-memory lists, for a
// server without a desktop. The program's main thread is the host's thread:
// it runs Run(), which executes posted work in order until Quit.
//
// Thread rule: PostToHost and Quit from any thread; everything else on the
// host's thread.

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/window_host.hpp"

namespace quorvane {

class ServerWindow;

class ConsoleHost final : public WindowHost {
 public:
  // Event rows are printed to out as they are completed (time, text).
  explicit ConsoleHost(std::FILE* out);
  ~ConsoleHost() override;

  // The controller that receives the fields' change notifications.
  void SetController(ServerWindow* window) { window_ = window; }
  // That controller (null when none).
  ServerWindow* controller() const { return window_; }
  // Sets a field without a change notification (a value for this run only).
  void SetSilently(int id, const std::string& text) { texts_[id] = text; }
  // Executes posted work until Quit.
  void Run();
  // Ends Run after the work posted before it. Any thread.
  void Quit();
  // Prints one line (escaped client bytes are the caller's business).
  void Print(const std::string& line);

  // Rows of a list, column texts in order.
  const std::vector<std::vector<std::string>>& Rows(int list) { return lists_[list].rows; }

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
    std::vector<std::vector<std::string>> rows;
  };

  std::FILE* out_;
  ServerWindow* window_ = nullptr;
  std::map<int, std::string> texts_;
  std::map<int, List> lists_;

  std::mutex mutex_;  // guards queue_, quit_, closed_
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  bool closed_ = false;
};

}  // namespace quorvane
