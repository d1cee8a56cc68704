/*
 * Reads the CPU time used so far by the calling thread alone.
 */
#include "platform/thread_time.hpp"

#include <time.h>

namespace quorvane::platform {

std::chrono::nanoseconds ThisThreadCpuTime() {
  timespec t{};
  // A failed clock read gives zero, not an error.
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace quorvane::platform
