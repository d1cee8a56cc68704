// The port mapping's event-log rows.

#include "app/port_mapping/mapping_text.hpp"

#include "server/ipv4_text.hpp"

namespace quorvane::portmap {
namespace {

bool InRange(std::uint32_t address, std::uint32_t network, int prefix) {
  // Prefix 12 gives the mask 0xfff00000, so 0xac1f0001 masks to 0xac100000 and matches. Prefix 0
  // is a separate case because shifting a 32-bit value by 32 is undefined. A network with bits
  // outside its mask never matches.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

std::string Port(std::uint16_t port) {
  return std::to_string(port);
}

// Advice used by FailedRow, which appends the port and "to this machine by hand".
constexpr const char* kByHand =
    "Turn on UPnP or NAT-PMP in the router's settings, or forward TCP port ";

}  // namespace

const char* ProtocolName(Protocol protocol) {
  switch (protocol) {
    case Protocol::kPcp:
      return "PCP";
    case Protocol::kNatPmp:
      return "NAT-PMP";
    case Protocol::kUpnp:
      return "UPnP";
  }
  // Reached only for a value outside the three enumerators, such as one made by a cast.
  return "?";
}

bool IsPublicAddress(std::uint32_t address) {
  // Each range is a network in host order with its prefix length. The first match makes the
  // address not public. For example, 0x64400001 masked with /10 (0xffc00000) gives 0x64400000 and
  // is refused, while 0x64800001 matches no range and counts as public.
  static constexpr struct {
    std::uint32_t network;
    int prefix;
  } kNotPublic[] = {
      {0x00000000, 8},   // this network
      {0x0a000000, 8},   // private
      {0x64400000, 10},  // shared (carrier-grade NAT)
      {0x7f000000, 8},   // loopback
      {0xa9fe0000, 16},  // link-local
      {0xac100000, 12},  // private
      {0xc0a80000, 16},  // private
      {0xe0000000, 3},   // multicast and reserved
  };
  for (const auto& range : kNotPublic) {
    if (InRange(address, range.network, range.prefix)) return false;
  }
  return true;
}

std::string MappedRow(std::uint32_t router, std::uint16_t port, Protocol protocol,
                      std::uint32_t external, std::uint16_t external_port) {
  // Addresses are in host order and are formatted by AddressText.
  return "The router " + AddressText(router) + " forwards TCP port " + Port(port) + " (" +
         ProtocolName(protocol) + "): players on the Internet can reach this server at " +
         AddressText(external) + ":" + Port(external_port) + ".";
}

std::string NotPublicRow(std::string_view external) {
  // An empty external means the router gave no address at all. Otherwise the text goes in as
  // given, so callers escape it first (Run passes it through EscapeForLog).
  const std::string head =
      external.empty()
          ? std::string("The router has no public Internet address of its own")
          : "The router's own Internet address " + std::string(external) + " is not public";
  return head +
         ": this connection is behind carrier-grade NAT (or a second router), and port "
         "forwarding cannot work here. What works: a tunnel from a host with a public address "
         "that passes players on with the PROXY protocol (README: \"Tunnels and the PROXY "
         "protocol\"), or a public address from the Internet provider.";
}

std::string FailedRow(std::uint32_t router, std::uint16_t port, const std::string& answers,
                      long long retry_seconds) {
  // Empty answers means that no protocol replied at all.
  const std::string said =
      answers.empty() ? "did not answer PCP, NAT-PMP or UPnP" : "answered " + answers;
  // "trying again" must stay the last part of this row and of NoRouterRow. Run cuts each row at
  // its last "trying again" to decide whether a failure repeats, so only the wait may follow it.
  return "Port mapping failed: the router " + AddressText(router) + " " + said + ". " + kByHand +
         Port(port) + " to this machine by hand; trying again in " + std::to_string(retry_seconds) +
         " s.";
}

std::string NoRouterRow(std::uint16_t port, long long retry_seconds) {
  return "Port mapping failed: this machine has no default route, so there is no router to "
         "ask. Forward TCP port " +
         Port(port) + " to this machine by hand if a router is in between; trying again in " +
         std::to_string(retry_seconds) + " s.";
}

std::string RemovedRow(std::uint32_t router, std::uint16_t port, Protocol protocol,
                       bool confirmed) {
  // confirmed is Remove's result. It is false when the router did not answer or refused, so the
  // row says the lease ends the forwarding.
  if (confirmed) {
    return "The router " + AddressText(router) + " no longer forwards TCP port " + Port(port) +
           " (" + ProtocolName(protocol) + ").";
  }
  return "The router " + AddressText(router) +
         " did not confirm that it stopped forwarding TCP port " + Port(port) + " (" +
         ProtocolName(protocol) + "); the forwarding ends with its lease.";
}

std::string StaleRow(std::uint32_t router, std::uint16_t port, int count) {
  // The noun follows count: 1 gives "forwarding", 3 gives "forwardings".
  return "Removed " + std::to_string(count) + " old forwarding" + (count == 1 ? "" : "s") +
         " of TCP port " + Port(port) + " to this machine that an earlier run left on the router " +
         AddressText(router) + " (UPnP).";
}

std::string MappingDescription(std::uint16_t port) {
  // AddPortMapping sends this text as the description. RemoveStale compares table entries with
  // exactly this text to find forwardings an earlier run left.
  return "quorvane-server " + Port(port);
}

}  // namespace quorvane::portmap
