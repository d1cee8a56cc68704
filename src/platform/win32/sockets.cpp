// SIO_TCP_INFO and TCP_INFO_v0 are declared for Windows 10 1703 (RS2) and
// later only; the program still runs on older Windows, where the call fails
// and RoundTripTime says it does not know.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003  // NTDDI_WIN10_RS2
#endif

#include <winsock2.h>

#include <mstcpip.h>

#include "platform/sockets.hpp"

namespace quorvane::platform {

int InitSockets() {
  WSADATA data;
  WSAStartup(0x0002, &data);
  return 0;
}

std::optional<std::chrono::microseconds> RoundTripTime(NativeSocket socket) {
  DWORD version = 0;  // TCP_INFO_v0 carries RttUs
  TCP_INFO_v0 info{};
  DWORD returned = 0;
  if (WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INFO, &version, sizeof version, &info,
               sizeof info, &returned, nullptr, nullptr) != 0 ||
      returned < sizeof info || info.RttUs == 0) {
    return std::nullopt;  // older than Windows 10 1703, or no measurement yet
  }
  return std::chrono::microseconds(info.RttUs);
}

}  // namespace quorvane::platform
