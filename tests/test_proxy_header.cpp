// The PROXY header reader: whole headers of both versions, the ones that
// name no address, the ones that are cut short (the reader must ask for
// more, never guess), and the malformed ones (refused with a reason).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/proxy_header.hpp"

namespace quorvane::proxy_header {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters byte for byte with no terminator, so a header's length is just its
// characters.
Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// A version 2 header: signature, version/command byte, family/protocol
// byte, the body's length as written (body.size() unless given), the body.
Bytes Binary(std::uint8_t version_command, std::uint8_t family_protocol, const Bytes& body,
             int length = -1) {
  // The fixed twelve-byte signature comes first; the refusal test changes one byte of it.
  Bytes b = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
  b.push_back(version_command);
  b.push_back(family_protocol);
  // The length goes out as 16 bits, high byte first: a 12-byte body gives 0x00 0x0C and a 28-byte
  // header, since 16 bytes come before the body. A given `length` lets the header claim a size its
  // body does not have.
  const auto n =
      static_cast<std::uint16_t>(length < 0 ? body.size() : static_cast<std::size_t>(length));
  b.push_back(static_cast<std::uint8_t>(n >> 8));
  b.push_back(static_cast<std::uint8_t>(n & 0xFF));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// 203.0.113.7:40001 -> 192.0.2.1:1500, then `extra` bytes of TLVs.
Bytes InetBody(std::size_t extra = 0) {
  Bytes body = {203, 0, 113, 7, 192, 0, 2, 1, 0x9C, 0x41, 0x05, 0xDC};
  // The padding spaces are TLV bytes the reader must skip: InetBody(30) is a 42-byte body and a
  // 58-byte header.
  body.resize(body.size() + extra, 0x20);
  return body;
}

// An IPv6 body whose source is `source` (16 bytes), port 40001.
Bytes Inet6Body(const Bytes& source) {
  // The 16-byte source is followed by 16 zero bytes whose last is set to 1, then the two ports: 36
  // bytes, which makes a 52-byte header.
  Bytes body = source;
  body.resize(32, 0);
  body.back() = 1;
  body.push_back(0x9C);
  body.push_back(0x41);
  body.push_back(0x05);
  body.push_back(0xDC);
  return body;
}

// kMapped carries kSource in the IPv4-mapped form the reader accepts; kIPv6 is a real IPv6 source
// it must refuse.
const Bytes kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 203, 0, 113, 7};
const Bytes kIPv6 = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr std::uint32_t kSource = 0xCB007107;  // 203.0.113.7

TEST(ProxyHeader, ReadsWholeHeaders) {
  struct Case {
    const char* name;
    Bytes bytes;
    Source source;
    std::size_t length;
  };
  const std::string v1 = "PROXY TCP4 203.0.113.7 192.0.2.1 40001 1500\r\n";
  // A TCP6 line with the widest addresses and ports, 104 bytes. The assert checks that count, and
  // the line is refused for its IPv6 source, not for its length.
  const std::string longest =
      "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
      "65535 65535\r\n";
  ASSERT_EQ(longest.size(), 104u);
  const std::vector<Case> cases = {
      {"v1 TCP4", Text(v1), Source::kAddress, v1.size()},
      {"v1 TCP4, client bytes follow", Text(v1 + "\x01\x02"), Source::kAddress, v1.size()},
      {"v1 TCP6 IPv4-mapped", Text("PROXY TCP6 ::FFFF:203.0.113.7 ::1 40001 1500\r\n"),
       Source::kAddress, 46},
      {"v1 UNKNOWN", Text("PROXY UNKNOWN\r\n"), Source::kOwn, 15},
      {"v1 UNKNOWN with addresses", Text("PROXY UNKNOWN x y 1 2\r\n"), Source::kOwn, 23},
      {"v2 PROXY INET", Binary(0x21, 0x11, InetBody()), Source::kAddress, 28},
      {"v2 PROXY INET, TLVs skipped", Binary(0x21, 0x11, InetBody(30)), Source::kAddress, 58},
      {"v2 PROXY INET6 IPv4-mapped", Binary(0x21, 0x21, Inet6Body(kMapped)), Source::kAddress, 52},
      {"v2 LOCAL, no body", Binary(0x20, 0x00, {}), Source::kOwn, 16},
      {"v2 LOCAL, addresses skipped", Binary(0x20, 0x11, InetBody()), Source::kOwn, 28},
      {"v2 PROXY UNSPEC", Binary(0x21, 0x00, {}), Source::kOwn, 16},
      {"v2 PROXY UNIX", Binary(0x21, 0x31, Bytes(216, 'a')), Source::kOwn, 232},
      {"v2 longest body", Binary(0x21, 0x11, InetBody(kMaxBinaryBody - 12)), Source::kAddress,
       kBinaryFixedLength + kMaxBinaryBody},
  };
  // Each row is parsed alone; the row with trailing client bytes shows that the reader stops at
  // the CRLF.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Header h = Parse(c.bytes);
    ASSERT_EQ(h.status, Status::kGood) << h.why;
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.source, c.source);
    // Only headers that give an address carry one; for kOwn headers the address and port are left
    // unchecked.
    if (c.source == Source::kAddress) {
      EXPECT_EQ(h.address, kSource);
      EXPECT_EQ(h.port, 40001);
    }
    // Every whole header must also pass the first-bytes test.
    EXPECT_TRUE(StartsLikeHeader(c.bytes));
  }
  EXPECT_EQ(Parse(Text(longest)).status, Status::kBad) << "a real IPv6 source";
}

// Every proper prefix of a whole header asks for more, and for no more
// than the header holds: a reader that reads what is asked never takes a
// byte of what follows.
TEST(ProxyHeader, CutShortAsksForMoreWithinTheHeader) {
  const std::vector<Bytes> headers = {
      Text("PROXY TCP4 203.0.113.7 192.0.2.1 40001 1500\r\n"),
      Text("PROXY UNKNOWN\r\n"),
      Binary(0x21, 0x11, InetBody(7)),
      Binary(0x20, 0x00, {}),
  };
  for (const Bytes& whole : headers) {
    // n starts at 0, so empty input must ask for more too; n never reaches the whole size, which
    // the test above reads.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      const Header h = Parse(std::span(whole).first(n));
      ASSERT_EQ(h.status, Status::kIndeterminate) << n << " of " << whole.size();
      // The asked length is more than what is held, yet stays within the header, even when the cut
      // falls inside the v2 header's TLV bytes.
      EXPECT_GT(h.length, n);
      EXPECT_LE(h.length, whole.size());
    }
  }
}

TEST(ProxyHeader, RefusesMalformedHeaders) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string why;  // a part of the reason
  };
  Bytes bad_signature = Binary(0x21, 0x11, InetBody());
  // Only the signature is wrong here; version, command, family and body are as in the good INET
  // row.
  bad_signature[7] = 'q';
  // Bodies one byte under what a family needs (12 for INET, 36 for INET6, 216 for UNIX) are too
  // short. The 107-byte row has 114 characters and no CRLF.
  const std::vector<Case> cases = {
      {"a game client's version", {0xCD, 0xCC, 0xCC, 0x3D}, "no PROXY signature"},
      {"HTTP", Text("GET / HTTP/1.1\r\n"), "no PROXY signature"},
      {"lower-case proxy", Text("proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n"), "no PROXY signature"},
      {"binary signature off by one byte", bad_signature, "no PROXY signature"},
      {"v1 longer than 107 bytes", Text("PROXY UNKNOWN " + std::string(100, 'x')), "107"},
      {"v1 bare LF", Text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n"), "CRLF"},
      {"v1 CR not before LF", Text("PROXY TCP4\r1.2.3.4"), "CRLF"},
      {"v1 control byte", Text(std::string("PROXY TCP4 1.2.3.4\0", 19)), "not text"},
      {"v1 unknown protocol", Text("PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n"), "protocol"},
      {"v1 three fields", Text("PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n"), "four fields"},
      {"v1 five fields", Text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n"), "four fields"},
      {"v1 two spaces", Text("PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n"), "four fields"},
      {"v1 octet above 255", Text("PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n"), "not IPv4"},
      {"v1 three octets", Text("PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n"), "not IPv4"},
      {"v1 bad destination", Text("PROXY TCP4 1.2.3.4 5.6.7 1 2\r\n"), "not IPv4"},
      {"v1 port above 65535", Text("PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n"), "port"},
      {"v1 signed port", Text("PROXY TCP4 1.2.3.4 5.6.7.8 -1 2\r\n"), "port"},
      {"v1 IPv6 source", Text("PROXY TCP6 2001:db8::1 2001:db8::2 1 2\r\n"), "IPv6 source"},
      {"v1 TCP6 with IPv4 text", Text("PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n"), "not IPv6"},
      {"v2 version 1", Binary(0x11, 0x11, InetBody()), "version"},
      {"v2 command 2", Binary(0x22, 0x11, InetBody()), "command"},
      {"v2 family 4", Binary(0x21, 0x41, InetBody()), "family"},
      {"v2 protocol 3", Binary(0x21, 0x13, InetBody()), "family"},
      {"v2 datagram", Binary(0x21, 0x12, InetBody()), "TCP stream"},
      {"v2 over the length cap", Binary(0x21, 0x11, InetBody(), kMaxBinaryBody + 1), "512"},
      {"v2 INET body too short", Binary(0x21, 0x11, Bytes(11, 0)), "too short"},
      {"v2 INET6 body too short", Binary(0x21, 0x21, Bytes(35, 0)), "too short"},
      {"v2 UNIX body too short", Binary(0x21, 0x31, Bytes(215, 0)), "too short"},
      {"v2 IPv6 source", Binary(0x21, 0x21, Inet6Body(kIPv6)), "IPv6 source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Header h = Parse(c.bytes);
    // ASSERT stops before reading why from a header that was not refused.
    ASSERT_EQ(h.status, Status::kBad);
    EXPECT_NE(std::string(h.why).find(c.why), std::string::npos) << h.why;
  }
}

// The first bytes alone tell a header from a game client, whose first four
// bytes are its version.
TEST(ProxyHeader, StartsLikeHeaderOnFirstBytes) {
  // Prefixes of PROXY and of the binary signature count as headers, even a single byte. A byte
  // that breaks either prefix does not, such as PROXIMA's fifth byte or a third byte of 0x0A, and
  // neither does empty input.
  const struct {
    Bytes bytes;
    bool header;
  } cases[] = {
      {{}, false},
      {Text("P"), true},
      {Text("PROX"), true},
      {Text("PROXY TCP4"), true},
      {Text("PROXIMA"), false},
      {{0x0D, 0x0A, 0x0D, 0x0A}, true},
      {{0x0D, 0x0A, 0x0A}, false},
      {{0xCD, 0xCC, 0xCC, 0x3D}, false},
  };
  for (const auto& c : cases) {
    // The message prints the bytes as text, so a failing binary row shows raw control bytes.
    EXPECT_EQ(StartsLikeHeader(c.bytes), c.header) << std::string(c.bytes.begin(), c.bytes.end());
  }
}

}  // namespace
}  // namespace quorvane::proxy_header
