#pragma once
// The router this machine sends Internet traffic to: the gateway of the
// IPv4 default route with the lowest metric, read from the local system
// only (/proc/net/route on Linux, GetIpForwardTable on Windows).
//
// Thread rule: any thread; no shared state.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::platform {

// The default route's gateway (host byte order), or nothing when there is
// no IPv4 default route through a gateway.
std::optional<std::uint32_t> DefaultGateway();

// The gateway of the lowest-metric default route in the text of Linux's
// /proc/net/route; nothing when there is none. Pure; shared by the POSIX
// DefaultGateway and its tests, not part of the contract.
std::optional<std::uint32_t> GatewayFromRouteTable(std::string_view table);

}  // namespace quorvane::platform
