// Session-phase message layout as the load generator needs it, and the probe
// messages that carry the measurements. The generator keeps its own copy of
// the length table so that it shares no code with the server it measures.
//
// A probe is a message of a kind whose body the server relays unread:
//   byte 0      sender id (the sender's slot; 47 would read as an envelope, so slot 47 sends 0)
//   byte 1      kind
//   bytes 2-5   per-sender sequence number, little-endian
//   bytes 6-11  send time, nanoseconds since the generator's epoch, 48 bits little-endian
//   bytes 12..  fill pattern derived from id, sequence and position
//   last 2      checksum over everything before it
// The smallest probe is 14 bytes (kinds 3 and 25), which leaves no room for fill.
// Everything here is a pure function of its arguments and safe on any thread.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace loadgen::probe {

static_assert(std::endian::native == std::endian::little, "probes are written in host order");

// Total message length by kind byte 0..31, slot and kind bytes included.
inline constexpr std::array<std::uint8_t, 32> kLength = {22, 14, 38, 14, 3, 3,  6,  23, 14, 2, 3,
                                                         2,  6,  3,  3,  6, 23, 6,  5,  4,  6, 7,
                                                         7,  7,  66, 14, 7, 5,  14, 3,  22, 5};

inline constexpr std::uint8_t kEnvelopeByte = 47;  // '/': directed envelope, quit, shutdown
inline constexpr std::uint8_t kPositionKind = 1;
inline constexpr std::uint8_t kDepartureKind = 9;
inline constexpr std::uint8_t kTextKind = 24;
inline constexpr std::size_t kHeader = 12;  // id, kind, sequence, time
inline constexpr std::size_t kMinProbe = kHeader + 2;
inline constexpr std::uint64_t kTimeMask = (std::uint64_t{1} << 48) - 1;

// Slot byte a player with this slot writes into its messages.
inline std::uint8_t id_for_slot(unsigned slot) {
  return slot == kEnvelopeByte ? 0 : static_cast<std::uint8_t>(slot);
}

// Checksum over n bytes (two running sums folded into 16 bits).
inline std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t a = 1, b = 0;
  for (std::size_t i = 0; i < n; ++i) {
    a += p[i];
    b += a;
  }
  return static_cast<std::uint16_t>((b << 8) ^ a);
}

// Expected content of byte i of a probe from sender id with sequence seq.
inline std::uint8_t fill_byte(std::uint8_t id, std::uint32_t seq, std::size_t i) {
  return static_cast<std::uint8_t>(seq * 131u + i * 29u + id);
}

// Writes a probe of kLength[kind] bytes (kind must allow at least kMinProbe) at p.
inline void write(std::uint8_t* p, std::uint8_t kind, std::uint8_t id, std::uint32_t seq,
                  std::uint64_t time_ns) {
  const std::size_t len = kLength[kind];
  p[0] = id;
  p[1] = kind;
  std::memcpy(p + 2, &seq, 4);
  const std::uint64_t t = time_ns & kTimeMask;
  std::memcpy(p + 6, &t, 6);
  for (std::size_t i = kHeader; i < len - 2; ++i) p[i] = fill_byte(id, seq, i);
  const std::uint16_t sum = checksum(p, len - 2);
  std::memcpy(p + len - 2, &sum, 2);
}

// What a probe carries besides its sender id and kind.
struct Fields {
  std::uint32_t seq;
  std::uint64_t time_ns;  // since the generator's epoch
};

// Reads a probe of len bytes; false when its fill or checksum is wrong.
inline bool read(const std::uint8_t* p, std::size_t len, Fields& out) {
  std::uint16_t sum;
  std::memcpy(&sum, p + len - 2, 2);
  if (sum != checksum(p, len - 2)) return false;
  std::memcpy(&out.seq, p + 2, 4);
  for (std::size_t i = kHeader; i < len - 2; ++i)
    if (p[i] != fill_byte(p[0], out.seq, i)) return false;
  out.time_ns = 0;
  std::memcpy(&out.time_ns, p + 6, 6);
  return true;
}

// Writes a 14-byte position message (kind 1) at p.
inline void write_position(std::uint8_t* p, std::uint8_t id, const std::array<float, 3>& xyz) {
  p[0] = id;
  p[1] = kPositionKind;
  std::memcpy(p + 2, xyz.data(), 12);
}

}  // namespace loadgen::probe
