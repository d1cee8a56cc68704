#pragma once
// EventRing: the newest rows of the event log, for readers on other threads
// (the status page). Each row gets a sequence number, so a reader can ask
// for the rows it has not seen.
//
// Thread rule: any thread; a mutex guards the rows and the next number.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace quorvane {

struct EventRow {
  std::uint64_t seq = 0;       // 1, 2, ... in the order rows were added
  std::int64_t unix_time = 0;  // seconds since 1970 (UTC)
  std::string time_text;       // the time as the window shows it
  std::string text;            // event text, UTF-8 (not escaped)
};

class EventRing {
 public:
  explicit EventRing(std::size_t capacity = 500) : capacity_(capacity) {}

  // Adds a row; the oldest goes when the ring is full. Any thread.
  void Add(std::int64_t unix_time, std::string time_text, std::string text) {
    std::lock_guard lock(mutex_);
    rows_.push_back(EventRow{++last_seq_, unix_time, std::move(time_text), std::move(text)});
    if (rows_.size() > capacity_) rows_.pop_front();
  }
  // Rows with a number above `after`, newest first, at most `limit`. Any thread.
  std::vector<EventRow> Since(std::uint64_t after, std::size_t limit) const {
    std::lock_guard lock(mutex_);
    std::vector<EventRow> out;
    for (auto it = rows_.rbegin(); it != rows_.rend() && it->seq > after && out.size() < limit;
         ++it) {
      out.push_back(*it);
    }
    return out;
  }
  // Number of the newest row (0: none yet). Any thread.
  std::uint64_t LastSeq() const {
    std::lock_guard lock(mutex_);
    return last_seq_;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards rows_ and last_seq_
  std::deque<EventRow> rows_;
  std::uint64_t last_seq_ = 0;
};

}  // namespace quorvane
