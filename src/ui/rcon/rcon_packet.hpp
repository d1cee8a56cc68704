#pragma once
// The remote console's packets (Source RCON): a little-endian int32 size
// (the bytes after it), an int32 id, an int32 type, the body and two NUL
// bytes (the body's terminator and an empty string). PacketReader takes one
// packet off the front of the bytes a connection has read and touches no
// socket: good (a whole packet), bad (with why) or indeterminate (more
// bytes needed). Encode writes one packet.
//
// Thread rule: pure functions (any thread); a PacketReader on one thread at
// a time (its connection's).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::rcon {

// Packet types. EXECCOMMAND and AUTH_RESPONSE share the value 2: which one
// is meant follows from the direction.
inline constexpr std::int32_t kAuth = 3;
inline constexpr std::int32_t kAuthResponse = 2;
inline constexpr std::int32_t kExecCommand = 2;
inline constexpr std::int32_t kResponseValue = 0;
// The id of an authentication response that refuses the password.
inline constexpr std::int32_t kAuthFailedId = -1;

// The size field's range: id, type and two NULs at least; at most a
// 4096-byte body with them (the largest packet clients send or expect).
inline constexpr std::size_t kMinPacketSize = 10;
inline constexpr std::size_t kMaxPacketSize = 4096 + kMinPacketSize;
// The longest body the server sends in one packet: below the size at which
// clients start to look for a continuation.
inline constexpr std::size_t kMaxReplyBody = 4000;

struct Packet {
  std::int32_t id = 0;
  std::int32_t type = 0;
  std::string body;  // no NUL inside
};

// The packet as it goes on the wire. The body must hold no NUL.
std::string Encode(const Packet& packet);

class PacketReader {
 public:
  enum class Result { good, bad, indeterminate };

  // Reads from the front of `bytes` (what the connection holds unread);
  // `used` is how many of them the packet took (0 unless good). Bad when
  // the size is out of range, the packet does not end in two NULs, or its
  // body holds a NUL.
  Result Feed(std::string_view bytes, std::size_t& used);
  // The packet, after good.
  const Packet& packet() const { return packet_; }
  // After bad: why, for the log.
  const std::string& why() const { return why_; }

 private:
  Result Refuse(std::string why);

  Packet packet_;
  std::string why_;
};

}  // namespace quorvane::rcon
