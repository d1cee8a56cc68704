#pragma once
// OutboundBuffer: the bytes queued for one receiver and not yet handed to
// the kernel, and how long the oldest of them has waited. It owns its
// positions: bytes before `begin_` are sent, bytes from `begin_` to the end
// wait. Its capacity is kept across writes, so a receiver in steady traffic
// never allocates.
//
// Age: the buffer keeps a few time marks, each saying "the bytes from this
// offset on were queued at or after this time", at most one per `spacing`.
// The age of the oldest waiting byte is then known to within one spacing
// (it is never under-estimated). When more marks would be needed than fit,
// the newest bytes are counted as older than they are, which only matters
// once the oldest have waited for kMarks spacings.
//
// Thread rule: confined to the server's I/O thread (one owner).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/io_thread.hpp"

namespace quorvane {

class OutboundBuffer {
 public:
  using Clock = std::chrono::steady_clock;
  // Time marks kept at most.
  static constexpr std::size_t kMarks = 64;

  // Bytes waiting to be written.
  std::size_t Size() const { return bytes_.size() - begin_; }
  bool Empty() const { return Size() == 0; }
  // Memory held, in bytes.
  std::size_t Capacity() const { return bytes_.capacity(); }
  // The first waiting byte (valid until the next Append, Consume or Release).
  const std::uint8_t* Data() const { return bytes_.data() + begin_; }

  // Queues n bytes behind the waiting ones.
  void Append(const std::uint8_t* data, std::size_t n) {
    // The sent front is dropped once it is as long as the rest, so a
    // receiver that is written in pieces does not grow the buffer.
    if (begin_ > 0 && begin_ >= Size()) Compact();
    bytes_.insert(bytes_.end(), data, data + n);
    appended_ += n;
    CheckInvariants();
  }
  // Records that the bytes queued from now on were queued at `now` or
  // later; kept only when the last mark is at least `spacing` older.
  void Mark(Clock::time_point now, Clock::duration spacing) {
    if (count_ > 0) {
      const TimeMark& last = marks_[(first_ + count_ - 1) % kMarks];
      if (now - last.time < spacing || last.offset == appended_) return;
    }
    if (count_ == kMarks) return;  // full: newer bytes count as older
    marks_[(first_ + count_) % kMarks] = {appended_, now};
    ++count_;
  }
  // How long the oldest waiting byte has waited at `now`, at least (0 when
  // nothing waits or nothing was marked).
  Clock::duration Lag(Clock::time_point now) const {
    if (Empty() || count_ == 0 || now < marks_[first_].time) return Clock::duration::zero();
    return now - marks_[first_].time;
  }
  // Marks n waiting bytes as written (n <= Size()).
  void Consume(std::size_t n) {
    QUORVANE_CHECK(n <= Size());
    begin_ += n;
    consumed_ += n;
    if (begin_ == bytes_.size()) {
      bytes_.clear();  // keeps the capacity
      begin_ = 0;
      count_ = 0;
    } else {
      // Marks whose successor starts at or before the first waiting byte
      // describe sent bytes only.
      while (count_ > 1 && marks_[(first_ + 1) % kMarks].offset <= consumed_) {
        first_ = (first_ + 1) % kMarks;
        --count_;
      }
    }
    CheckInvariants();
  }
  // Frees the memory (the connection is closed).
  void Release() {
    std::vector<std::uint8_t>().swap(bytes_);
    begin_ = 0;
    count_ = 0;
    consumed_ = appended_;
  }

 private:
  struct TimeMark {
    std::uint64_t offset = 0;  // bytes appended before the marked ones
    Clock::time_point time{};
  };

  void Compact() {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(begin_));
    begin_ = 0;
  }
  void CheckInvariants() const {
    QUORVANE_CHECK(begin_ <= bytes_.size());
    QUORVANE_CHECK(begin_ == 0 || begin_ < bytes_.size());
    QUORVANE_CHECK(consumed_ + Size() == appended_);
    QUORVANE_CHECK(count_ <= kMarks);
  }

  std::vector<std::uint8_t> bytes_;
  std::size_t begin_ = 0;       // first waiting byte
  std::uint64_t appended_ = 0;  // bytes ever appended
  std::uint64_t consumed_ = 0;  // bytes ever written
  std::array<TimeMark, kMarks> marks_{};
  std::size_t first_ = 0;  // oldest mark in the ring
  std::size_t count_ = 0;  // marks in the ring
};

}  // namespace quorvane
