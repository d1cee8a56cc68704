#pragma once
// Platform options for the listening socket. Any thread, on a socket that no
// other thread uses at the same time.

#include "platform/asio.hpp"

namespace quorvane::platform {

// Sets the address-reuse policy before bind: POSIX allows a quick restart
// while old connections sit in TIME_WAIT (a port with a live listener still
// fails to bind); Windows asks for exclusive use so no other program can
// bind the same port beside us.
void PrepareListener(Acceptor& acceptor);

}  // namespace quorvane::platform
