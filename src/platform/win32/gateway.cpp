// The default gateway on Windows: the IPv4 forwarding table
// (GetIpForwardTable), the default route with the lowest metric.

#include <iphlpapi.h>
#include <windows.h>
#include <winsock2.h>

#include <vector>

#include "platform/gateway.hpp"

namespace quorvane::platform {

// The first call, with no buffer, only reports the table's size; any other answer, or a size of 0,
// gives no gateway.
std::optional<std::uint32_t> DefaultGateway() {
  ULONG size = 0;
  if (GetIpForwardTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER || size == 0) {
    return std::nullopt;
  }
  std::vector<unsigned char> buffer(size);
  auto* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data());
  if (GetIpForwardTable(table, &size, FALSE) != NO_ERROR) return std::nullopt;
  std::optional<std::uint32_t> best;
  DWORD best_metric = 0;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_IPFORWARDROW& row = table->table[i];
    // Only default routes count: destination and mask both 0, with a next hop that is not 0.
    if (row.dwForwardDest != 0 || row.dwForwardMask != 0 || row.dwForwardNextHop == 0) continue;
    // The lowest metric wins; on a tie the earlier row stays. The next hop is turned into host
    // order.
    if (!best || row.dwForwardMetric1 < best_metric) {
      best = ntohl(row.dwForwardNextHop);
      best_metric = row.dwForwardMetric1;
    }
  }
  return best;
}

}  // namespace quorvane::platform
