#include <pthread.h>
#include <signal.h>

#include <thread>

#include "platform/signals.hpp"

namespace quorvane::platform {

void WatchTerminationRequests(std::function<void(const char* cause)> on_signal,
                              std::function<void()> on_reopen) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (on_reopen) sigaddset(&set, SIGHUP);
  // Blocked here, inherited by every thread started later; only the watcher
  // takes them, so no handler ever runs in the middle of other work.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, on_signal = std::move(on_signal), on_reopen = std::move(on_reopen)] {
    for (;;) {
      int signal_number = 0;
      if (sigwait(&set, &signal_number) != 0) continue;
      if (signal_number == SIGHUP) {
        on_reopen();
      } else {
        on_signal(signal_number == SIGINT ? "SIGINT" : "SIGTERM");
      }
    }
  }).detach();
}

}  // namespace quorvane::platform
