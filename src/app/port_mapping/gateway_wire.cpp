// NAT-PMP and PCP requests and answers: byte layout in network order.

#include "app/port_mapping/gateway_wire.hpp"

#include <algorithm>

namespace quorvane::portmap {
namespace {

// PCP constants: version 2, the MAP opcode 1, the response bit set in an answer's opcode byte, and
// the protocol number 6 (TCP) written into the mapping part.
constexpr std::uint8_t kPcpVersion = 2;
constexpr std::uint8_t kPcpMapOp = 1;
constexpr std::uint8_t kPcpResponseBit = 0x80;
constexpr std::uint8_t kTcp = 6;
// The fixed header is 24 bytes and the MAP part 36, so a MAP request is 60 bytes. An answer over
// 1100 bytes is refused, which matches the 1100-byte receive buffer Exchange uses.
constexpr std::size_t kPcpHeader = 24;
constexpr std::size_t kPcpMapPart = 36;
constexpr std::size_t kPcpMaxAnswer = 1100;

// Writes the most significant byte first (network order): 0x1234 becomes 0x12, 0x34.
void Put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

// Writes two halves through Put16, high half first: 0x0a000001 becomes 0a 00 00 01.
void Put32(Bytes& out, std::uint32_t value) {
  Put16(out, static_cast<std::uint16_t>(value >> 16));
  Put16(out, static_cast<std::uint16_t>(value & 0xffff));
}

// An IPv4 address as an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
void PutMapped(Bytes& out, std::uint32_t address) {
  // Ten zero bytes, then 0xff 0xff, then the four address bytes: 16 bytes in all, the width of a
  // PCP address field.
  out.insert(out.end(), 10, 0);
  out.push_back(0xff);
  out.push_back(0xff);
  Put32(out, address);
}

// Reads at a checked offset: every caller has checked the length first.
std::uint16_t Get16(std::span<const std::uint8_t> in, std::size_t at) {
  // in[at] is promoted to int before the shift, so the high byte survives. Bytes 0x01 0x02 give
  // 0x0102.
  return static_cast<std::uint16_t>((in[at] << 8) | in[at + 1]);
}

std::uint32_t Get32(std::span<const std::uint8_t> in, std::size_t at) {
  return (std::uint32_t{Get16(in, at)} << 16) | Get16(in, at + 2);
}

// A result code's text from a protocol's table of them.
std::string ResultText(unsigned result, std::span<const char* const> texts) {
  // A code past the table's end is not an error: PCP result 14, with its 14 texts, gives "unknown
  // result 14".
  if (result < texts.size()) return texts[result];
  return "unknown result " + std::to_string(result);
}

}  // namespace

Bytes NatPmpAddressRequest() {
  // Two bytes only: version 0 and the opcode.
  return Bytes{0, kNatPmpAddressOp};
}

Bytes NatPmpMapRequest(std::uint16_t internal_port, std::uint16_t external_port,
                       std::uint32_t lifetime) {
  // Version 0, the opcode and two zero bytes, then the internal port, the requested external port
  // and the lifetime: 12 bytes in all.
  Bytes out{0, kNatPmpMapTcpOp, 0, 0};
  Put16(out, internal_port);
  Put16(out, external_port);
  Put32(out, lifetime);
  return out;
}

std::optional<NatPmpAnswer> ParseNatPmpAnswer(std::span<const std::uint8_t> datagram,
                                              std::uint8_t request_op) {
  // An answer's opcode is the request's plus 128 (0 gives 128, 2 gives 130). The cast keeps the
  // comparison in uint8_t.
  if (datagram.size() < 8 || datagram[0] != 0) return std::nullopt;
  if (datagram[1] != static_cast<std::uint8_t>(request_op + 128)) return std::nullopt;
  NatPmpAnswer answer;
  answer.result = Get16(datagram, 2);
  answer.epoch = Get32(datagram, 4);
  // A non-zero result returns with only result and epoch filled, even from an 8-byte datagram, so
  // callers check result before the other fields.
  if (answer.result != 0) return answer;
  if (request_op == kNatPmpAddressOp) {
    if (datagram.size() < 12) return std::nullopt;
    answer.external_address = Get32(datagram, 8);
    return answer;
  }
  // A map answer holds the internal port at offset 8, the external port at 10 and the lifetime at
  // 12.
  if (datagram.size() < 16) return std::nullopt;
  answer.internal_port = Get16(datagram, 8);
  answer.external_port = Get16(datagram, 10);
  answer.lifetime = Get32(datagram, 12);
  return answer;
}

std::string NatPmpResultText(std::uint16_t result) {
  static constexpr const char* kTexts[] = {
      "success",
      "unsupported version",
      "not authorized (port mapping is turned off in the router)",
      "network failure (the router has no Internet address yet)",
      "out of resources (the router's table is full or the port is taken)",
      "unsupported request",
  };
  return ResultText(result, kTexts);
}

// The 24-byte header holds version, opcode, two zero bytes, lifetime and the client's address as
// 16 bytes. The 36-byte MAP part follows: the 12-byte nonce, protocol, three zero bytes, internal
// port, suggested external port and a 16-byte external address.
Bytes EncodePcpMap(const PcpMapRequest& request) {
  Bytes out{kPcpVersion, kPcpMapOp, 0, 0};
  Put32(out, request.lifetime);
  PutMapped(out, request.client_address);
  out.insert(out.end(), request.nonce.begin(), request.nonce.end());
  out.push_back(kTcp);
  out.insert(out.end(), 3, 0);
  Put16(out, request.internal_port);
  Put16(out, request.suggested_external_port);
  out.insert(out.end(), 16, 0);  // no preferred external address (all zeros)
  return out;
}

std::optional<PcpAnswer> ParsePcpMapAnswer(std::span<const std::uint8_t> datagram,
                                           const PcpMapRequest& request) {
  // A version byte of 0 means NAT-PMP. The opcode byte must be 0x81 (MAP with the response bit)
  // and the 16-bit result at offset 2 must be 1. The version stays 0, so TryPcp can tell this case
  // apart and move on to NAT-PMP.
  if (datagram.size() >= 4 && datagram[0] == 0) {
    // A NAT-PMP router answering a version it does not know.
    if (datagram[1] != (kPcpResponseBit | kPcpMapOp)) return std::nullopt;
    if (Get16(datagram, 2) != kPcpUnsupportedVersion) return std::nullopt;
    PcpAnswer answer;
    answer.result = kPcpUnsupportedVersion;
    return answer;
  }
  // These length checks come before any read: 24 to 1100 bytes, in steps of 4. A 62-byte datagram
  // is refused.
  if (datagram.size() < kPcpHeader || datagram.size() > kPcpMaxAnswer || datagram.size() % 4 != 0) {
    return std::nullopt;
  }
  if (datagram[0] != kPcpVersion || datagram[1] != (kPcpResponseBit | kPcpMapOp)) {
    return std::nullopt;
  }
  PcpAnswer answer;
  answer.version = kPcpVersion;
  // The result is the single byte at offset 3. The lifetime is at 4 and the epoch at 8.
  answer.result = datagram[3];
  answer.lifetime = Get32(datagram, 4);
  answer.epoch = Get32(datagram, 8);
  if (datagram.size() < kPcpHeader + kPcpMapPart) {
    // An error may come without the mapping part; a success may not.
    if (answer.result == kPcpSuccess) return std::nullopt;
    return answer;
  }
  const auto map = datagram.subspan(kPcpHeader, kPcpMapPart);
  // The nonce at the part's start, the protocol byte at 12 and the internal port at 16 must all
  // echo the request. Any other datagram from the router is rejected, so Exchange keeps waiting.
  if (!std::equal(request.nonce.begin(), request.nonce.end(), map.begin())) return std::nullopt;
  if (map[12] != kTcp || Get16(map, 16) != request.internal_port) return std::nullopt;
  // The external port is at 18 and the 16-byte external address at 20. Only an IPv4-mapped address
  // (ten zero bytes, then ff ff) yields external_address, read from its last four bytes at 32.
  answer.external_port = Get16(map, 18);
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  answer.external_ipv4 =
      std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), map.begin() + 20);
  if (answer.external_ipv4) answer.external_address = Get32(map, 32);
  return answer;
}

std::string PcpResultText(std::uint8_t result) {
  static constexpr const char* kTexts[] = {
      "success",
      "unsupported version",
      "not authorized (port mapping is turned off in the router)",
      "malformed request",
      "unsupported opcode",
      "unsupported option",
      "malformed option",
      "network failure (the router has no Internet address yet)",
      "no resources (the router's table is full)",
      "unsupported protocol",
      "quota exceeded for this machine",
      "cannot provide the external port (it is taken)",
      "address mismatch (a second router between this machine and the router?)",
      "excessive remote peers",
  };
  return ResultText(result, kTexts);
}

}  // namespace quorvane::portmap
