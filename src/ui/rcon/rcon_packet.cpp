/*
 * Turns packets into wire bytes and back. Encode writes the size, id and type as little-endian
 * integers, then the body and two NULs. PacketReader::Feed checks the size field against the
 * limits and waits until the whole packet is there. It then checks the two trailing NULs and the
 * body before storing the packet for packet(). A failed check goes through Refuse, which keeps the
 * reason for why() and returns bad.
 */
#include "ui/rcon/rcon_packet.hpp"

namespace quorvane::rcon {
namespace {

std::int32_t ReadInt32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Reads the four bytes from the highest one down, so the byte at `at` ends lowest: bytes 01 00
  // 00 00 read as 1.
  for (std::size_t i = 4; i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return static_cast<std::int32_t>(value);
}

void WriteInt32(std::string& out, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  // Lowest byte first, the order ReadInt32 expects: 1 goes out as 01 00 00 00.
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((bits >> shift) & 0xFFu);
}

}  // namespace

std::string Encode(const Packet& packet) {
  std::string out;
  out.reserve(4 + kMinPacketSize + packet.body.size());
  // The size counts only what follows it: a 5-byte body gives 15.
  WriteInt32(out, static_cast<std::int32_t>(kMinPacketSize + packet.body.size()));
  WriteInt32(out, packet.id);
  WriteInt32(out, packet.type);
  out += packet.body;
  out.append(2, '\0');
  return out;
}

PacketReader::Result PacketReader::Feed(std::string_view bytes, std::size_t& used) {
  used = 0;
  if (bytes.size() < 4) return Result::indeterminate;
  const std::int32_t size = ReadInt32(bytes, 0);
  if (size < static_cast<std::int32_t>(kMinPacketSize) ||
      size > static_cast<std::int32_t>(kMaxPacketSize)) {
    return Refuse("a packet size of " + std::to_string(size) + " bytes (allowed: " +
                  std::to_string(kMinPacketSize) + " to " + std::to_string(kMaxPacketSize) + ")");
  }
  const auto length = static_cast<std::size_t>(size);
  if (bytes.size() < 4 + length) return Result::indeterminate;
  const std::string_view rest = bytes.substr(4, length);
  // A size of at least kMinPacketSize keeps both indexes and the body's offset inside `rest`.
  if (rest[length - 2] != '\0' || rest[length - 1] != '\0') {
    return Refuse("a packet that does not end in two NUL bytes");
  }
  // The body starts after id and type (8 bytes) and stops before the two NULs: size 15 leaves a
  // 5-byte body.
  const std::string_view body = rest.substr(8, length - kMinPacketSize);
  if (body.find('\0') != std::string_view::npos) return Refuse("a NUL byte inside a packet's body");
  packet_ = Packet{ReadInt32(rest, 0), ReadInt32(rest, 4), std::string(body)};
  used = 4 + length;
  return Result::good;
}

PacketReader::Result PacketReader::Refuse(std::string why) {
  why_ = std::move(why);
  return Result::bad;
}

}  // namespace quorvane::rcon
