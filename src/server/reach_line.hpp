#pragma once
// The event-log line, written right after the start line, that tells the
// operator where players can reach the server. Pure; any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/interfaces.hpp"

namespace quorvane {

// Addresses named before the rest are summed up as "and N more".
inline constexpr std::size_t kReachAddressesShown = 8;

// bound: the address the listener is bound to (host order), port: its port,
// local: this machine's addresses (read only for a listener on 0.0.0.0).
//   specific address:  "Players can reach this server at 192.168.1.20:1500."
//   a loopback one:    "... at 127.0.0.1:1500 (on this machine only)."
//   0.0.0.0:           "... at 192.168.1.20:1500, 10.0.0.5:1500
//                       (and 127.0.0.1:1500 on this machine)."
// Loopback addresses (flagged, or in 127.0.0.0/8) are named last, in the
// parentheses; other addresses beyond kReachAddressesShown are counted.
std::string ReachLine(std::uint32_t bound, std::uint16_t port,
                      const std::vector<platform::LocalAddress>& local);

}  // namespace quorvane
