#pragma once
// The two UDP protocols a home router answers on port 5351: NAT-PMP and its
// successor PCP, as far as this server needs them (a TCP forwarding of one
// port to this machine, its renewal and its removal). Requests are built
// here; answers come from the router and are hostile: each parser checks
// the length before every read and returns nothing for a datagram that is
// not a well-formed answer to the request that was sent.
//
// Pure functions; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvane::portmap {

// The router's port for both protocols.
inline constexpr std::uint16_t kGatewayUdpPort = 5351;

using Bytes = std::vector<std::uint8_t>;

// NAT-PMP opcodes of the requests sent; an answer's opcode is 128 more.
inline constexpr std::uint8_t kNatPmpAddressOp = 0;
inline constexpr std::uint8_t kNatPmpMapTcpOp = 2;

// "What is your external address?"
Bytes NatPmpAddressRequest();
// Forward TCP external_port to internal_port of the sender for lifetime
// seconds; lifetime 0 with external_port 0 removes the forwarding.
Bytes NatPmpMapRequest(std::uint16_t internal_port, std::uint16_t external_port,
                       std::uint32_t lifetime);

struct NatPmpAnswer {
  std::uint16_t result = 0;  // 0: success
  std::uint32_t epoch = 0;   // seconds since the router's mapping table started
  // The address answer's external address (host order); 0 in a map answer.
  std::uint32_t external_address = 0;
  std::uint16_t internal_port = 0;  // map answers only
  std::uint16_t external_port = 0;  // map answers only
  std::uint32_t lifetime = 0;       // map answers only: seconds granted
};

// An answer to a request with opcode request_op: version 0, opcode
// request_op + 128, and long enough for that opcode (12 bytes for the
// address, 16 for a mapping; an error answer may stop after the epoch).
std::optional<NatPmpAnswer> ParseNatPmpAnswer(std::span<const std::uint8_t> datagram,
                                              std::uint8_t request_op);
// The result code's meaning, for the event log ("not authorized").
std::string NatPmpResultText(std::uint16_t result);

// PCP result codes this client acts on.
inline constexpr std::uint8_t kPcpSuccess = 0;
inline constexpr std::uint8_t kPcpUnsupportedVersion = 1;

struct PcpMapRequest {
  std::array<std::uint8_t, 12> nonce{};  // random; the same for renewal and removal
  std::uint32_t client_address = 0;      // this machine's address toward the router
  std::uint16_t internal_port = 0;
  std::uint16_t suggested_external_port = 0;
  std::uint32_t lifetime = 0;  // seconds; 0 removes the mapping
};

// A MAP request for TCP (60 bytes).
Bytes EncodePcpMap(const PcpMapRequest& request);

struct PcpAnswer {
  // 2 for PCP; 0 when a NAT-PMP-only router answered "unsupported version".
  std::uint8_t version = 0;
  std::uint8_t result = 0;
  std::uint32_t lifetime = 0;  // seconds granted
  std::uint32_t epoch = 0;
  // Success only: the mapping's external port and address (host order);
  // external_ipv4 is false when the router named an IPv6 address.
  std::uint16_t external_port = 0;
  std::uint32_t external_address = 0;
  bool external_ipv4 = false;
};

// An answer to request: a PCP MAP answer (version 2, the response bit,
// opcode MAP, 24..1100 bytes in steps of 4) whose mapping part, when
// present, carries the request's nonce, protocol and internal port; a
// success must carry it. Or a NAT-PMP router's "unsupported version" answer
// (version 0, result 1). Nothing for anything else.
std::optional<PcpAnswer> ParsePcpMapAnswer(std::span<const std::uint8_t> datagram,
                                           const PcpMapRequest& request);
// The result code's meaning, for the event log.
std::string PcpResultText(std::uint8_t result);

}  // namespace quorvane::portmap
