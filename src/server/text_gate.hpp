#pragma once
// TextGate: a say over a text message a registered player sent (to everyone,
// or in an envelope to one player), before the Router relays it. Gates are asked in the order they
// were added; the first that answers kDrop ends the message (it is neither kept in the chat ring
// nor relayed). With no gate added, every text is relayed and nothing reads it.
//
// Thread rule: I/O thread only. OnText must not block and, for a message it
// relays, must not allocate (the relay holds no allocation per message).

#include <cstddef>
#include <cstdint>

namespace quorvane {

enum class TextVerdict { kRelay, kDrop };

class TextGate {
 public:
  virtual ~TextGate() = default;
  // A text message of sender (message: the whole message, kind byte at [1],
  // length bytes in all). Returns whether it goes on. I/O thread.
  virtual TextVerdict OnText(int sender, const std::uint8_t* message, std::size_t length) = 0;
};

}  // namespace quorvane
