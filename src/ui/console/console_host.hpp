#pragma once
// ConsoleHost: the server window's views on a console, for a server without
// a desktop. Event rows are printed as they are added; the tables and fields
// stay in memory (MemoryHost: the players for `list`). The program's main thread is the host's
// thread: it runs Run(), which executes posted work in order until Quit. Urgent work (the
// operator's commands, Quit) runs before ordinary work that has not started, so a backlog of
// reports never holds a command up. Lines are printed by a LinePrinter: a terminal that falls
// behind costs printed lines, never the host's thread.
//
// Thread rule: PostToHost, PostUrgent and Quit from any thread; everything
// else on the host's thread.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "app/memory_host.hpp"
#include "ui/console/line_printer.hpp"

namespace quorvane {

class ConsoleHost final : public MemoryHost {
 public:
  // Event rows are printed to out as they are added (time, text), with at
  // most print_queue lines waiting for out.
  explicit ConsoleHost(std::FILE* out, std::size_t print_queue = kDefaultPrintQueueLines);
  ~ConsoleHost() override;

  // Executes posted work until Quit.
  void Run();
  // Ends Run after the urgent work posted before it and the ordinary work
  // waiting then (in order); work posted after that is dropped. Any thread.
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

  // WindowHost (the views are MemoryHost's)
  void PostToHost(std::function<void()> fn) override;

 private:
  // Prints an event row as one line: its time, then its text.
  void RowAdded(const TableSpec& table, const TableRows::Row& row) override;
  void Push(std::deque<std::function<void()>>& queue, std::function<void()> fn);

  LinePrinter printer_;

  std::mutex mutex_;  // guards urgent_, queue_, quit_, closed_
  std::condition_variable wake_;
  std::deque<std::function<void()>> urgent_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  bool closed_ = false;
};

}  // namespace quorvane
