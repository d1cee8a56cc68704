/*
 * Writes lines to a stream on its own thread, behind a bounded queue. Print queues under the
 * shared State's mutex, dropping and counting the oldest line when the queue is full, and starts
 * the thread with the first line. Loop takes the whole queue as one batch, with the drop notice
 * first, and writes it outside the lock. Flush and the destructor wait on idle, which Loop signals
 * when nothing waits or when it returns.
 */
#include "ui/console/line_printer.hpp"

#include <algorithm>
#include <vector>

namespace quorvane {

std::string DroppedLinesNotice(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " line was" : " lines were") +
         " not printed: the terminal fell behind.";
}

LinePrinter::LinePrinter(std::FILE* out, std::size_t capacity)
    : out_(out), state_(std::make_shared<State>()) {
  // A capacity of 0 becomes 1, so the queue always has room for the line Print adds.
  state_->capacity = std::max<std::size_t>(capacity, 1);
}

LinePrinter::~LinePrinter() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_all();
  bool ended = false;
  {
    std::unique_lock lock(state_->mutex);
    ended = state_->idle.wait_for(lock, std::chrono::seconds(1), [&] { return state_->ended; });
  }
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void LinePrinter::Print(std::string line) {
  {
    std::lock_guard lock(state_->mutex);
    // With capacity 2 and lines a and b queued, printing c drops a and leaves b and c, with
    // unreported at 1.
    if (state_->queue.size() >= state_->capacity) {
      state_->queue.pop_front();
      ++state_->unreported;
      ++state_->dropped;
    }
    state_->queue.push_back(std::move(line));
    if (!thread_.joinable()) thread_ = std::thread(&LinePrinter::Loop, state_, out_);
  }
  state_->wake.notify_one();
}

bool LinePrinter::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, timeout, [&] {
    // busy keeps Flush waiting while Loop writes a batch it has already taken off the queue.
    return state_->ended || (state_->queue.empty() && state_->unreported == 0 && !state_->busy);
  });
}

std::uint64_t LinePrinter::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

void LinePrinter::Loop(std::shared_ptr<State> state, std::FILE* out) {
  std::vector<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(state->mutex);
      state->busy = false;
      if (state->queue.empty() && state->unreported == 0) state->idle.notify_all();
      state->wake.wait(lock, [&] { return state->stop || !state->queue.empty(); });
      // The queue is empty here only when stop woke the thread; lines still queued at stop are
      // written first.
      if (state->queue.empty()) {
        state->ended = true;
        state->idle.notify_all();
        return;
      }
      // The notice goes where the dropped lines would have been.
      if (state->unreported != 0) {
        batch.push_back(DroppedLinesNotice(state->unreported));
        state->unreported = 0;
      }
      while (!state->queue.empty()) {
        batch.push_back(std::move(state->queue.front()));
        state->queue.pop_front();
      }
      state->busy = true;
    }
    // Written outside the lock: this is where a stream nobody reads blocks.
    for (const std::string& line : batch) {
      std::fputs(line.c_str(), out);
      std::fputc('\n', out);
    }
    std::fflush(out);
    batch.clear();
  }
}

}  // namespace quorvane
