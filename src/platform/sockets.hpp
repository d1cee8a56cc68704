#pragma once
// Starting the platform's sockets library, and what the kernel's TCP
// statistics tell about one connection. Any thread.

#include <chrono>
#include <cstdint>
#include <optional>

namespace quorvane::platform {

// Asks for Windows Sockets 2.0 on Windows; nothing to do elsewhere. The
// result is 0 either way (a failure shows up at the first socket call).
int InitSockets();

// A connected TCP socket's native handle (a descriptor, or a SOCKET).
using NativeSocket = std::uintptr_t;

// The kernel's smoothed round-trip time of a connected TCP socket
// (TCP_INFO on Linux, SIO_TCP_INFO on Windows 10 1703 and later), or nothing
// when the kernel has no measurement or cannot say. One system call; the
// peer takes no part.
std::optional<std::chrono::microseconds> RoundTripTime(NativeSocket socket);

}  // namespace quorvane::platform
