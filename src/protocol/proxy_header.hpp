#pragma once
// The PROXY protocol header that a tunnel or load balancer puts in front of
// the bytes it forwards, naming the address the connection really comes
// from: version 1 (one text line, "PROXY TCP4 SRC DST SPORT DPORT\r\n", at
// most 107 bytes) and version 2 (a 12-byte signature, version and command,
// family and protocol, a big-endian length, the addresses, then TLVs, which
// are skipped).
//
// Parse reads only the bytes it is given and checks the wire format in
// order; with too few bytes to decide it says how many it needs at least,
// so a reader can take exactly the header off a socket and no byte after
// it. The server keeps IPv4 addresses: an IPv4-mapped IPv6 source
// (::ffff:a.b.c.d) is read as that IPv4 address, any other IPv6 source is
// refused (kBad, with its own reason).
//
// Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvane::proxy_header {

// A version 1 header is one line of at most this many bytes, CRLF included.
inline constexpr std::size_t kMaxTextLength = 107;
// Version 2: the fixed part, and the most bytes of addresses and TLVs
// accepted after it (a longer header is refused, never buffered).
inline constexpr std::size_t kBinaryFixedLength = 16;
inline constexpr std::size_t kMaxBinaryBody = 512;

enum class Status {
  kGood,           // a whole header: see Header
  kBad,            // not a header, or a malformed one: see Header::why
  kIndeterminate,  // a header so far: Header::length bytes are needed at least
};

enum class Source {
  kAddress,  // the header names the source: address and port
  kOwn,      // LOCAL, UNKNOWN, or an address family without an IPv4 source:
             // the connection's own address stands
};

struct Header {
  Status status = Status::kIndeterminate;
  // kGood: the header's length (the first byte after it is the client's);
  // kIndeterminate: the least total number of bytes that could decide.
  std::size_t length = 0;
  Source source = Source::kOwn;
  std::uint32_t address = 0;  // kAddress: the source address, host order
  std::uint16_t port = 0;     // kAddress: the source port
  // kBad: why, in a few words for the event log (a fixed text, never the
  // client's bytes): "no PROXY signature", "an IPv6 source", ...
  const char* why = "";
};

// The header at the start of bytes, as far as bytes go.
Header Parse(std::span<const std::uint8_t> bytes);

// True when bytes (possibly fewer than a whole signature) begin as a
// version 1 or version 2 header begins: what a connection that was not
// expected to send one can be recognised by.
bool StartsLikeHeader(std::span<const std::uint8_t> bytes);

}  // namespace quorvane::proxy_header
