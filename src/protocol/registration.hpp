#pragma once
// The registration exchange that precedes the session phase:
//   server -> client  1 byte   slot number (255: server full, nothing follows)
//   client -> server  4 bytes  version, float32 little-endian, must be 0.1f
//   server -> client  5 bytes  user count as decimal digits, then zero
//   client -> server 21 bytes  name, text ending in a zero byte
// Pure functions; any thread.

#include <array>
#include <cstdint>
#include <string>

namespace quorvane::registration {

inline constexpr std::uint8_t kFullMarker = 255;
inline constexpr std::size_t kVersionLength = 4;
inline constexpr std::size_t kCapacityLength = 5;
inline constexpr std::size_t kNameLength = 21;
inline constexpr std::uint32_t kServerVersionBits = 0x3DCCCCCD;  // 0.1f

using Name = std::array<std::uint8_t, kNameLength>;

// The slot assignment byte: the low 8 bits of the slot number.
constexpr std::uint8_t SlotByte(int slot) {
  return static_cast<std::uint8_t>(slot & 0xFF);
}

// The client's version bytes as a float (little-endian on the wire).
float VersionFromBytes(const std::uint8_t* bytes);

// True when the version equals 0.1f exactly (NaN never does; -0.0 is not 0.1).
bool IsServerVersion(float version);

// "ServerVersion: 0.100000 != ClientVersion <client %f>".
std::string VersionMismatchLine(float client_version);

// The user count as decimal digits followed by a zero byte; the first five
// bytes of that text, zero padded. Counts of five digits or more send five
// digits and no zero byte.
std::array<std::uint8_t, kCapacityLength> MakeCapacityMessage(int user_count);

// The name as text for people (event rows, the user list, the page): the
// bytes before the first zero byte, at most all 21, read as Windows-1252
// and written as UTF-8. The one place client names enter text.
std::string NameText(const Name& name);

}  // namespace quorvane::registration
