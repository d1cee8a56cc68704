// The default gateway on Linux: /proc/net/route.

#include <fstream>
#include <sstream>

#include "platform/gateway.hpp"

namespace quorvane::platform {

std::optional<std::uint32_t> DefaultGateway() {
  std::ifstream file("/proc/net/route");
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return GatewayFromRouteTable(text.str());
}

}  // namespace quorvane::platform
