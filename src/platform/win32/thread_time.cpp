/*
 * Adds up the calling thread's kernel and user time from GetThreadTimes, and gives 0 when the
 * query fails.
 */
#include "platform/thread_time.hpp"

#include <windows.h>

namespace quorvane::platform {

std::chrono::nanoseconds ThisThreadCpuTime() {
  FILETIME created, exited, kernel, user;
  if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user)) {
    return std::chrono::nanoseconds(0);
  }
  const auto ticks = [](const FILETIME& f) {
    // Example: 25 units of 100 ns become 2,500 ns.
    return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  // FILETIME counts 100 ns units.
  return std::chrono::nanoseconds(static_cast<long long>((ticks(kernel) + ticks(user)) * 100));
}

}  // namespace quorvane::platform
