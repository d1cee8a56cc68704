// Local IPv4 addresses on POSIX systems: getifaddrs.

#include "platform/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace quorvane::platform {

std::vector<LocalAddress> LocalIPv4Addresses() {
  std::vector<LocalAddress> found;
  ifaddrs* list = nullptr;
  // When getifaddrs fails the result is empty, and there is no list to free.
  if (::getifaddrs(&list) != 0) return found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Entries without an address, or with a family other than IPv4, are skipped.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    sockaddr_in ipv4{};
    // The generic sockaddr is copied byte by byte into a sockaddr_in rather than read through a
    // cast pointer.
    std::copy_n(reinterpret_cast<const unsigned char*>(entry->ifa_addr), sizeof ipv4,
                reinterpret_cast<unsigned char*>(&ipv4));
    // ntohl gives the host byte order that LocalAddress expects.
    const LocalAddress local{ntohl(ipv4.sin_addr.s_addr), (entry->ifa_flags & IFF_LOOPBACK) != 0};
    // An address seen again on a later interface keeps the first entry's loopback flag.
    AddOnce(found, local);
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace quorvane::platform
