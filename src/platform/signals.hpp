#pragma once
// Requests from outside the program: to end (SIGINT/SIGTERM, console close
// or Ctrl+C on Windows) and, on POSIX, to reopen the log file (SIGHUP, as
// logrotate sends after renaming it).

#include <functional>

namespace quorvane::platform {

// Calls on_signal (on a thread of its own, once per request) when the
// program is asked to end, with what asked ("SIGTERM", "SIGINT"; on Windows
// "Ctrl+C", "Ctrl+Break", "the console was closed", "logoff", "system
// shutdown"), and on_reopen (same thread; may be empty) for each SIGHUP.
// Windows has no SIGHUP: on_reopen is never called there. Call once, at
// start-up, before other threads start (POSIX blocks the signals in every
// thread started afterwards).
void WatchTerminationRequests(std::function<void(const char* cause)> on_signal,
                              std::function<void()> on_reopen = {});

}  // namespace quorvane::platform
