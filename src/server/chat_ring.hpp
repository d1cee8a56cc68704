#pragma once
// ChatRing: the newest text messages players sent to everyone, kept for the
// status page's chat panel. A fixed ring of kChatLines entries, allocated
// once when the operator turns the panel on: recording one line copies its
// bytes into the oldest entry and allocates nothing.
//
// Bytes are kept raw (the clients' Windows-1252, zero-padded); a reader
// converts and escapes them.
//
// Thread rule: not synchronised; the I/O thread only (the Router records,
// the page reads during a request on the same thread).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/registration.hpp"
#include "protocol/wire.hpp"

namespace quorvane {

inline constexpr std::size_t kChatLines = 300;
// The text bytes of one message: a text message less its slot and kind bytes.
inline constexpr std::size_t kChatTextBytes = wire::kTextLength - 2;

struct ChatLine {
  std::uint64_t seq = 0;                            // 1, 2, ... in the order said; 0: never used
  std::int64_t unix_time = 0;                       // when it was relayed, seconds since 1970
  int slot = 0;                                     // the sender's slot
  std::uint64_t connection = 0;                     // the sender's connection id
  registration::Name name{};                        // the sender's name, raw
  std::array<std::uint8_t, kChatTextBytes> text{};  // the text, raw, zero-padded
};

class ChatRing {
 public:
  // Copies one text message (`message`: slot byte, kind byte, text) of the
  // player in `slot`. Bytes past kChatTextBytes are not kept; a short
  // message leaves the rest zero.
  void Record(std::int64_t unix_time, int slot, std::uint64_t connection,
              const registration::Name& name, const std::uint8_t* message, std::size_t length) {
    ChatLine& line = lines_[next_seq_ % kChatLines];
    line.seq = next_seq_++;
    line.unix_time = unix_time;
    line.slot = slot;
    line.connection = connection;
    line.name = name;
    line.text.fill(0);
    if (length > 2) {
      const std::size_t count = std::min(length - 2, kChatTextBytes);
      std::copy_n(message + 2, count, line.text.begin());
    }
  }
  // Calls visit(line) for each kept line newer than `after`, oldest first.
  template <class Visit>
  void Since(std::uint64_t after, Visit&& visit) const {
    const std::uint64_t newest = next_seq_ - 1;
    const std::uint64_t oldest = newest >= kChatLines ? newest - kChatLines + 1 : 1;
    for (std::uint64_t seq = std::max(oldest, after + 1); seq <= newest; ++seq) {
      visit(lines_[seq % kChatLines]);
    }
  }
  // The number of the newest line (0: none yet).
  std::uint64_t LastSeq() const { return next_seq_ - 1; }

 private:
  std::array<ChatLine, kChatLines> lines_{};
  std::uint64_t next_seq_ = 1;
};

}  // namespace quorvane
