#include <winsock2.h>

#include "platform/sockets.hpp"

namespace quorvane::platform {

int InitSockets() {
  WSADATA data;
  WSAStartup(0x0002, &data);
  return 0;
}

}  // namespace quorvane::platform
