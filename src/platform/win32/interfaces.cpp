// Local IPv4 addresses on Windows: GetAdaptersAddresses.

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>

#include "platform/interfaces.hpp"

namespace quorvane::platform {

std::vector<LocalAddress> LocalIPv4Addresses() {
  std::vector<LocalAddress> found;
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                           GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  // The list's size is not known in advance: ask, grow, ask again (the
  // adapters may change between the calls).
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // At most four tries. After each ERROR_BUFFER_OVERFLOW, size holds the size the system asked
  // for, so the next try allocates that much.
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.assign(size, 0);
    result = GetAdaptersAddresses(AF_INET, kFlags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // Any other failure, or overflow on all four tries, gives an empty list.
  if (result != NO_ERROR) return found;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
       adapter != nullptr; adapter = adapter->Next) {
    // Adapters that are not up are skipped. Loopback adapters are kept, but their addresses are
    // marked as loopback.
    if (adapter->OperStatus != IfOperStatusUp) continue;
    const bool loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const SOCKADDR* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      sockaddr_in ipv4{};
      // The address is copied byte by byte into its own sockaddr_in rather than read through a
      // cast pointer.
      std::copy_n(reinterpret_cast<const unsigned char*>(address), sizeof ipv4,
                  reinterpret_cast<unsigned char*>(&ipv4));
      const LocalAddress local{ntohl(ipv4.sin_addr.s_addr), loopback};
      // Each address goes through AddOnce rather than being appended directly.
      AddOnce(found, local);
    }
  }
  return found;
}

}  // namespace quorvane::platform
