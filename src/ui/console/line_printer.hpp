#pragma once
// LinePrinter: lines written to a stream on a thread of its own, behind a
// bounded queue, so that a terminal that falls behind (a paused terminal, a
// pipe nobody reads) never holds up whoever prints. When the queue is full
// the oldest waiting line is dropped; the next line written after drops is
// preceded by one line that says how many were dropped.
//
// The writing thread starts with the first line, so that it inherits the
// signal mask of a program that blocks signals after creating the printer.
//
// Thread rule: every member may be called from any thread. The queue, the
// counts and the stop flag live in a State that the writing thread shares,
// guarded by its mutex (which also guards starting the thread); the stream
// is written by that thread only.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorvane {

// Lines the console keeps waiting for its terminal.
inline constexpr std::size_t kDefaultPrintQueueLines = 4096;

// The line that stands for `count` dropped lines.
std::string DroppedLinesNotice(std::uint64_t count);

class LinePrinter {
 public:
  // Writes to out (which must outlive the writing thread) with at most
  // capacity lines waiting (at least 1).
  LinePrinter(std::FILE* out, std::size_t capacity);
  // Ends the writing thread after what is queued, waiting at most a second
  // for it; a thread stuck on a stream nobody reads is left behind (it
  // owns what it uses).
  ~LinePrinter();
  LinePrinter(const LinePrinter&) = delete;
  LinePrinter& operator=(const LinePrinter&) = delete;

  // Queues one line (the newline is added); never waits for the stream.
  void Print(std::string line);
  // Waits until every line queued so far has been written and flushed, or
  // the timeout passes; true when written.
  bool Flush(std::chrono::milliseconds timeout);
  // Lines dropped so far because the queue was full.
  std::uint64_t dropped() const;

 private:
  struct State {
    std::mutex mutex;              // guards every member below
    std::condition_variable wake;  // a line queued, or stop
    std::condition_variable idle;  // the queue is empty and written
    std::deque<std::string> queue;
    std::size_t capacity = 1;
    std::uint64_t unreported = 0;  // dropped and not yet told
    std::uint64_t dropped = 0;     // dropped in all
    bool busy = false;             // the thread holds lines not yet flushed
    bool stop = false;
    bool ended = false;  // the thread has returned
  };
  static void Loop(std::shared_ptr<State> state, std::FILE* out);

  std::FILE* const out_;
  std::shared_ptr<State> state_;
  std::thread thread_;  // started by the first Print, under state_->mutex
};

}  // namespace quorvane
