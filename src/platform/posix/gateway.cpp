// The default gateway on Linux: the route table of the calling thread's
// network namespace (/proc/thread-self/net/route; /proc/net/route, the
// process's, on kernels without thread-self).

#include <fstream>
#include <sstream>

#include "platform/gateway.hpp"

namespace quorvane::platform {

std::optional<std::uint32_t> DefaultGateway() {
  std::ifstream file("/proc/thread-self/net/route");
  if (!file) file.open("/proc/net/route");
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return GatewayFromRouteTable(text.str());
}

}  // namespace quorvane::platform
