/*
 * Socket helpers for POSIX: sockets need no setup, and a TCP socket's round-trip time is read from
 * the kernel's TCP_INFO.
 */
#include "platform/sockets.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quorvane::platform {

int InitSockets() {
  return 0;
}

std::optional<std::chrono::microseconds> RoundTripTime(NativeSocket socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return std::nullopt;
  }
  // tcpi_rtt is zero until the kernel has a measurement.
  if (length < sizeof info || info.tcpi_rtt == 0) return std::nullopt;
  // The kernel reports tcpi_rtt in microseconds, so it converts without scaling.
  return std::chrono::microseconds(info.tcpi_rtt);
}

}  // namespace quorvane::platform
