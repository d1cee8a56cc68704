#pragma once
// The text messages a lobby test expects on the wire: a server text, a
// player's text and a connect notice, as whole fixed-length messages.
// Pure; any thread.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "protocol/wire.hpp"
#include "support.hpp"

namespace quorvane::test {

// A text from the server (slot 0), cut as the server cuts it.
inline Bytes ServerText(const std::string& text) {
  const auto message = wire::MakeServerText(text.data(), text.size());
  return Bytes(message.begin(), message.end());
}

// A text message as the player in slot sends it.
inline Bytes PlayerText(int slot, const std::string& text) {
  Bytes message(wire::kTextLength, 0);
  message[0] = static_cast<std::uint8_t>(slot);
  message[1] = wire::kKindText;
  std::copy(text.begin(), text.end(), message.begin() + 2);
  return message;
}

inline Bytes Notice(const std::array<std::uint8_t, wire::kTextLength>& notice) {
  return Bytes(notice.begin(), notice.end());
}

}  // namespace quorvane::test
