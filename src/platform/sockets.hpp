#pragma once
// Starting the platform's sockets library. Any thread.

namespace quorvane::platform {

// Asks for Windows Sockets 2.0 on Windows; nothing to do elsewhere. The
// result is 0 either way (a failure shows up at the first socket call).
int InitSockets();

}  // namespace quorvane::platform
