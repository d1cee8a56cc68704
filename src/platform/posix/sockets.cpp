#include "platform/sockets.hpp"

namespace quorvane::platform {

int InitSockets() {
  return 0;
}

}  // namespace quorvane::platform
