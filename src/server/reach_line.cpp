#include "server/reach_line.hpp"

#include "server/ban_list.hpp"

namespace quorvane {
namespace {

bool IsLoopback(std::uint32_t address) {
  return (address >> 24) == 127;
}

// "a, b, c" of the addresses with the port.
std::string Joined(const std::vector<std::uint32_t>& addresses, const std::string& port) {
  std::string text;
  for (const std::uint32_t address : addresses) {
    if (!text.empty()) text += ", ";
    text += AddressText(address) + ":" + port;
  }
  return text;
}

}  // namespace

std::string ReachLine(std::uint32_t bound, std::uint16_t port,
                      const std::vector<platform::LocalAddress>& local) {
  const std::string lead = "Players can reach this server ";
  const std::string port_text = std::to_string(port);
  // Any nonzero bound is a specific address, so the local list is never consulted.
  if (bound != 0) {
    return lead + "at " + AddressText(bound) + ":" + port_text +
           (IsLoopback(bound) ? " (on this machine only)." : ".");
  }
  std::vector<std::uint32_t> others;
  std::vector<std::uint32_t> loopback;
  std::size_t not_shown = 0;
  for (const platform::LocalAddress& entry : local) {
    // Loopback entries are all kept and never count against the cap.
    if (entry.loopback || IsLoopback(entry.address)) {
      loopback.push_back(entry.address);
    } else if (others.size() < kReachAddressesShown) {
      others.push_back(entry.address);
    } else {
      ++not_shown;
    }
  }
  if (others.empty() && loopback.empty()) {
    return lead + "on port " + port_text + " at any address of this machine.";
  }
  if (others.empty())
    return lead + "at " + Joined(loopback, port_text) + " (on this machine only).";
  std::string line = lead + "at " + Joined(others, port_text);
  // With 10 other addresses, 8 are named and " and 2 more" follows.
  if (not_shown > 0) line += " and " + std::to_string(not_shown) + " more";
  if (!loopback.empty()) line += " (and " + Joined(loopback, port_text) + " on this machine)";
  return line + ".";
}

}  // namespace quorvane
