/*
 * Recognizes a PROXY protocol header, text (version 1) or binary (version 2), at the start of a
 * connection's bytes. The result is one of three outcomes: more bytes are needed, with the total
 * to wait for; the header is bad, with a reason; or it is good, with its length and either the
 * source address and port or an instruction to keep the connection's own address. Parse tells the
 * versions apart by their first byte and hands off to ParseText or ParseBinary, which build
 * results through Bad, Need, Own and Address. Callers pass the bytes read so far and call again
 * after each Need. Only IPv4 sources, including IPv4-mapped IPv6, become an address.
 */
#include "protocol/proxy_header.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace quorvane::proxy_header {

namespace {

// Version 1 begins with these six bytes; a first byte of 'P' selects the text parser.
constexpr std::string_view kTextPrefix = "PROXY ";
// Version 2's twelve-byte signature; input with any other first byte must begin with it.
constexpr std::array<std::uint8_t, 12> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                     0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// The shortest whole header of either version ("PROXY UNKNOWN\r\n" is 15
// bytes, the binary fixed part 16): reading this many never reads past one.
constexpr std::size_t kShortestHeader = 15;

// Version 2 fields.
constexpr std::uint8_t kVersion2 = 0x2;
// The command is the low nibble of byte 12.
constexpr std::uint8_t kCommandLocal = 0x0;
constexpr std::uint8_t kCommandProxy = 0x1;
// The address family is the high nibble of byte 13; the protocol is its low nibble.
constexpr std::uint8_t kFamilyUnspec = 0x0;
constexpr std::uint8_t kFamilyInet = 0x1;
constexpr std::uint8_t kFamilyInet6 = 0x2;
constexpr std::uint8_t kFamilyUnix = 0x3;
constexpr std::uint8_t kProtocolStream = 0x1;
constexpr std::uint8_t kProtocolLast = 0x2;  // datagram
constexpr std::size_t kInetBody = 12;        // two addresses of 4 bytes, two ports
constexpr std::size_t kInet6Body = 36;       // two addresses of 16 bytes, two ports
constexpr std::size_t kUnixBody = 216;       // two paths of 108 bytes

// Need's length is the total byte count to wait for; in Own and Address, length is how many bytes
// the header takes up.
Header Bad(const char* why) {
  Header h;
  h.status = Status::kBad;
  h.why = why;
  return h;
}

Header Need(std::size_t length) {
  Header h;
  h.status = Status::kIndeterminate;
  h.length = length;
  return h;
}

Header Own(std::size_t length) {
  Header h;
  h.status = Status::kGood;
  h.length = length;
  h.source = Source::kOwn;
  return h;
}

// The address and port are stored in host order.
Header Address(std::size_t length, std::uint32_t address, std::uint16_t port) {
  Header h = Own(length);
  h.source = Source::kAddress;
  h.address = address;
  h.port = port;
  return h;
}

// True when the first min(a, b) bytes agree.
template <class Prefix>
bool AgreesWith(std::span<const std::uint8_t> bytes, const Prefix& prefix) {
  // Only the bytes present are compared, so a partial prefix agrees: "PRO" agrees with "PROXY ".
  const std::size_t n = std::min<std::size_t>(bytes.size(), prefix.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes[i] != static_cast<std::uint8_t>(prefix[i])) return false;
  }
  return true;
}

// A decimal number of 1 to `digits` digits no greater than max.
std::optional<std::uint32_t> Decimal(std::string_view text, std::size_t digits, std::uint32_t max) {
  // At most `digits` digits are read, so the value cannot overflow before the max check; leading
  // zeros pass, so "007" is 7.
  if (text.empty() || text.size() > digits) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// "a.b.c.d", each part 0..255 of one to three digits; host order.
std::optional<std::uint32_t> DottedQuad(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    // The fourth part runs to the end of the text, so "1.2.3.4.5" fails when Decimal meets the dot
    // in "4.5".
    const std::size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto value = Decimal(text.substr(0, dot), 3, 255);
    if (!value) return std::nullopt;
    address = address << 8 | *value;
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return address;
}

bool IsIPv6Text(std::string_view text) {
  // This checks characters only: at least two of them, at least one colon, and nothing but hex
  // digits, colons and dots.
  if (text.size() < 2 || text.find(':') == std::string_view::npos) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.';
  });
}

// "::ffff:a.b.c.d" (any case): the IPv4 address it maps.
std::optional<std::uint32_t> MappedText(std::string_view text) {
  constexpr std::string_view kMapped = "::ffff:";
  if (text.size() <= kMapped.size()) return std::nullopt;
  for (std::size_t i = 0; i < kMapped.size(); ++i) {
    // ASCII letters are lowered, so "::FFFF:" matches as well.
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (c != kMapped[i]) return std::nullopt;
  }
  return DottedQuad(text.substr(kMapped.size()));
}

// The words of a version 1 line between "PROXY " and CRLF.
Header ParseTextLine(std::string_view line, std::size_t length) {
  // Splits at single spaces into at most five words. Two spaces in a row make an empty word that
  // fails later, and any text past the fifth word stays in line.
  std::array<std::string_view, 5> words{};
  std::size_t count = 0;
  while (count < words.size()) {
    const std::size_t space = line.find(' ');
    words[count++] = line.substr(0, space);
    if (space == std::string_view::npos) {
      line = {};
      break;
    }
    line.remove_prefix(space + 1);
  }
  // UNKNOWN: whatever follows is ignored, and the connection's own address stands.
  if (words[0] == "UNKNOWN") return Own(length);
  const bool v4 = words[0] == "TCP4";
  if (!v4 && words[0] != "TCP6") return Bad("an unknown protocol in a text header");
  if (count != 5 || !line.empty()) return Bad("a text header without exactly four fields");
  const auto source_port = Decimal(words[3], 5, 65535);
  const auto dest_port = Decimal(words[4], 5, 65535);
  if (!source_port || !dest_port) return Bad("a port that is not a number from 0 to 65535");
  if (v4) {
    const auto source = DottedQuad(words[1]);
    // The destination address is checked but never returned.
    if (!source || !DottedQuad(words[2])) return Bad("an address that is not IPv4");
    // The example above gives address 0xC0000201 and port 51000.
    return Address(length, *source, static_cast<std::uint16_t>(*source_port));
  }
  if (!IsIPv6Text(words[1]) || !IsIPv6Text(words[2])) return Bad("an address that is not IPv6");
  // For TCP6, only the source must map an IPv4 address; the destination only has to look like
  // IPv6.
  if (const auto mapped = MappedText(words[1])) {
    return Address(length, *mapped, static_cast<std::uint16_t>(*source_port));
  }
  return Bad("an IPv6 source");
}

Header ParseText(std::span<const std::uint8_t> bytes) {
  // A line end is never looked for beyond kMaxTextLength bytes.
  const std::size_t scan = std::min(bytes.size(), kMaxTextLength);
  for (std::size_t i = 0; i < scan; ++i) {
    const std::uint8_t c = bytes[i];
    if (c == '\n') {
      if (i == 0 || bytes[i - 1] != '\r') return Bad("a text header without CRLF");
      // The line runs from just after "PROXY " to just before the CR, and the length counts CR LF.
      // Example: "PROXY UNKNOWN" with CR LF has its LF at 14, which gives "UNKNOWN" and length 15.
      const std::string_view line(reinterpret_cast<const char*>(bytes.data()) + kTextPrefix.size(),
                                  i - 1 - kTextPrefix.size());
      return ParseTextLine(line, i + 1);
    }
    // A CR must be followed by LF; a CR that is the last byte read so far waits for the next byte.
    if (c == '\r' && i + 1 < scan && bytes[i + 1] != '\n') {
      return Bad("a text header without CRLF");
    }
    if (c != '\r' && (c < 0x20 || c > 0x7E)) return Bad("a byte that is not text in a text header");
  }
  if (bytes.size() >= kMaxTextLength) return Bad("a text header longer than 107 bytes");
  // No line end yet: wait for at least one more byte, and never for fewer than the shortest
  // header.
  return Need(std::max(bytes.size() + 1, kShortestHeader));
}

std::uint16_t BigEndian16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t BigEndian32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) << 24 |
         static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

Header ParseBinary(std::span<const std::uint8_t> bytes) {
  // Each field is judged as soon as it is there.
  if (bytes.size() > 12) {
    // Byte 12 is judged as soon as it arrives, so a bad header fails before the whole fixed part
    // is in.
    if (bytes[12] >> 4 != kVersion2) return Bad("a binary header of an unknown version");
    const std::uint8_t command = bytes[12] & 0x0F;
    if (command != kCommandLocal && command != kCommandProxy) {
      return Bad("a binary header with an unknown command");
    }
  }
  if (bytes.size() > 13) {
    if (bytes[13] >> 4 > kFamilyUnix || (bytes[13] & 0x0F) > kProtocolLast) {
      return Bad("a binary header with an unknown address family or protocol");
    }
  }
  if (bytes.size() < kBinaryFixedLength) return Need(kBinaryFixedLength);
  // Bytes 14 and 15, big-endian, give the length of the body that follows the fixed part.
  const std::size_t body = BigEndian16(bytes, 14);
  if (body > kMaxBinaryBody) return Bad("a binary header longer than 512 bytes");
  const std::size_t length = kBinaryFixedLength + body;
  // Example: a body of 12 asks for 16 + 12 = 28 bytes in all.
  if (bytes.size() < length) return Need(length);

  // LOCAL: the tunnel's own connection (a health check); what follows is skipped.
  if ((bytes[12] & 0x0F) == kCommandLocal) return Own(length);
  const std::uint8_t family = bytes[13] >> 4;
  const std::uint8_t protocol = bytes[13] & 0x0F;
  // UNSPEC carries no address, so the connection's own address stands.
  if (family == kFamilyUnspec) return Own(length);
  const std::size_t needed = family == kFamilyInet    ? kInetBody
                             : family == kFamilyInet6 ? kInet6Body
                                                      : kUnixBody;
  // Body bytes beyond the address block are skipped through length.
  if (body < needed) return Bad("a binary header too short for its addresses");
  if (family == kFamilyUnix) return Own(length);
  if (protocol != kProtocolStream) return Bad("a binary header that is not for a TCP stream");
  const std::size_t at = kBinaryFixedLength;
  // The source is at bytes 16..19 and the source port at 24..25.
  if (family == kFamilyInet)
    return Address(length, BigEndian32(bytes, at), BigEndian16(bytes, at + 8));
  // An IPv4-mapped IPv6 source (::ffff:a.b.c.d) is that IPv4 address.
  constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (!std::equal(kMapped.begin(), kMapped.end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at))) {
    return Bad("an IPv6 source");
  }
  // The IPv4 address is the source's last four bytes; the source port comes after both 16-byte
  // addresses.
  return Address(length, BigEndian32(bytes, at + 12), BigEndian16(bytes, at + 32));
}

}  // namespace

Header Parse(std::span<const std::uint8_t> bytes) {
  // Empty input waits for the shortest header.
  if (bytes.empty()) return Need(kShortestHeader);
  if (bytes[0] == kTextPrefix[0]) {
    if (!AgreesWith(bytes, kTextPrefix)) return Bad("no PROXY signature");
    // A matching but short prefix, such as "PRO", waits for 15 bytes.
    if (bytes.size() < kTextPrefix.size()) return Need(kShortestHeader);
    return ParseText(bytes);
  }
  // Any first byte other than 'P' must begin the binary signature.
  if (!AgreesWith(bytes, kSignature)) return Bad("no PROXY signature");
  return ParseBinary(bytes);
}

bool StartsLikeHeader(std::span<const std::uint8_t> bytes) {
  // True while the bytes seen so far could still begin either header; false on empty input.
  return !bytes.empty() && (AgreesWith(bytes, kTextPrefix) || AgreesWith(bytes, kSignature));
}

}  // namespace quorvane::proxy_header
