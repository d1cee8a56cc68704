#pragma once
// What the port mapping tells the operator: one event-log row per outcome,
// and which external addresses can be reached from the Internet at all.
// Text that came from a router is escaped (EscapeForLog) before it enters a
// row; addresses and numbers are written from parsed values.
//
// Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::portmap {

// The three ways of asking a router, in the order they are tried.
enum class Protocol { kPcp, kNatPmp, kUpnp };
// "PCP", "NAT-PMP", "UPnP".
const char* ProtocolName(Protocol protocol);

// False for addresses no one on the Internet can reach: private (10/8,
// 172.16/12, 192.168/16), shared carrier-grade NAT (100.64/10), loopback,
// link-local, "this network" (0/8), multicast and reserved (224/3).
bool IsPublicAddress(std::uint32_t address);

// "The router R forwards TCP port P (PROTOCOL): players on the Internet can
// reach this server at E:EP."
std::string MappedRow(std::uint32_t router, std::uint16_t port, Protocol protocol,
                      std::uint32_t external, std::uint16_t external_port);
// The router's external address is not public (or, with external empty,
// it has none): carrier-grade NAT or a second router, and what works.
std::string NotPublicRow(std::string_view external);
// No router answered any protocol, or those that did refused: answers is
// "" or what they said ("PCP: not authorized; UPnP: error 606 (...)",
// already escaped); retry_seconds: when it is tried again.
std::string FailedRow(std::uint32_t router, std::uint16_t port, const std::string& answers,
                      long long retry_seconds);
// No default route: no router to ask.
std::string NoRouterRow(std::uint16_t port, long long retry_seconds);
// The forwarding is gone (removed at stop), or the router did not confirm.
std::string RemovedRow(std::uint32_t router, std::uint16_t port, Protocol protocol, bool confirmed);
// count old forwardings with this server's description were removed.
std::string StaleRow(std::uint32_t router, std::uint16_t port, int count);
// The forwarding's description on the router: "quorvane-server PORT".
std::string MappingDescription(std::uint16_t port);

}  // namespace quorvane::portmap
