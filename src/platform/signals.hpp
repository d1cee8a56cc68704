#pragma once
// Termination requests from outside (SIGINT/SIGTERM, console close or
// Ctrl+C on Windows).

#include <functional>

namespace quorvane::platform {

// Calls on_signal (on a thread of its own, once per request) when the
// program is asked to end. Call once, at start-up, before other threads
// start (POSIX blocks the signals in every thread started afterwards).
void WatchTerminationRequests(std::function<void()> on_signal);

}  // namespace quorvane::platform
