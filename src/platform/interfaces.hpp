#pragma once
// The IPv4 addresses of this machine's own network interfaces, read from the
// local system only (getifaddrs on POSIX, GetAdaptersAddresses on Windows);
// nothing is sent anywhere to find them.
//
// Thread rule: any thread; no shared state.

#include <cstdint>
#include <vector>

namespace quorvane::platform {

struct LocalAddress {
  std::uint32_t address = 0;  // IPv4, host byte order
  bool loopback = false;      // on a loopback interface (reachable from this machine only)
};

// The IPv4 addresses of the interfaces that are up, in the order the system
// lists them, each once. Empty when they cannot be read.
std::vector<LocalAddress> LocalIPv4Addresses();

// Appends local unless its address is listed already. Shared by both
// platforms' LocalIPv4Addresses; not part of the contract.
inline void AddOnce(std::vector<LocalAddress>& found, LocalAddress local) {
  for (const LocalAddress& other : found) {
    if (other.address == local.address) return;
  }
  found.push_back(local);
}

}  // namespace quorvane::platform
