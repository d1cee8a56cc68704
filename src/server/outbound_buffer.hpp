#pragma once
// OutboundBuffer: the bytes queued for one receiver and not yet handed to
// the kernel. It owns its positions: bytes before `begin_` are sent, bytes
// from `begin_` to the end wait. Its capacity is kept across writes, so a
// receiver in steady traffic never allocates.
//
// Thread rule: confined to the server's I/O thread (one owner).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/io_thread.hpp"

namespace quorvane {

class OutboundBuffer {
 public:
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
    CheckInvariants();
  }
  // Marks n waiting bytes as written (n <= Size()).
  void Consume(std::size_t n) {
    QUORVANE_CHECK(n <= Size());
    begin_ += n;
    if (begin_ == bytes_.size()) {
      bytes_.clear();  // keeps the capacity
      begin_ = 0;
    }
    CheckInvariants();
  }
  // Frees the memory (the connection is closed).
  void Release() {
    std::vector<std::uint8_t>().swap(bytes_);
    begin_ = 0;
  }

 private:
  void Compact() {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(begin_));
    begin_ = 0;
  }
  void CheckInvariants() const {
    QUORVANE_CHECK(begin_ <= bytes_.size());
    QUORVANE_CHECK(begin_ == 0 || begin_ < bytes_.size());
  }

  std::vector<std::uint8_t> bytes_;
  std::size_t begin_ = 0;  // first waiting byte
};

}  // namespace quorvane
