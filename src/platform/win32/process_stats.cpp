/*
 * Reports the current process's CPU time, working set, start time and open handle count through
 * the Windows process functions. Each function asks the system afresh on every call and gives 0 on
 * failure. The start time differs: it is worked out once, on first use, and then kept. Ticks joins
 * a FILETIME's two halves for both time functions.
 */
#include "platform/process_stats.hpp"

#include <windows.h>
// psapi.h needs the types of windows.h first.
#include <psapi.h>

namespace quorvane::platform {
namespace {

unsigned long long Ticks(const FILETIME& f) {
  // Joins the high and low 32-bit halves into one 64-bit count of 100 ns units.
  return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

}  // namespace

std::chrono::nanoseconds ProcessCpuTime() {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    return std::chrono::nanoseconds(0);
  }
  // FILETIME counts 100 ns units.
  return std::chrono::nanoseconds(static_cast<long long>((Ticks(kernel) + Ticks(user)) * 100));
}

std::uint64_t ResidentMemoryBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  // The working set: the bytes of the process that are now in physical memory.
  return counters.WorkingSetSize;
}

std::chrono::system_clock::time_point ProcessStartTime() {
  // This is a function-local static: the first call fills it, and later calls reuse that value.
  static const std::chrono::system_clock::time_point start = [] {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
      return std::chrono::system_clock::now();
    }
    // FILETIME counts 100 ns units since 1601-01-01; 1970 is 11644473600 s later.
    constexpr unsigned long long kEpochOffset = 116444736000000000ULL;
    const unsigned long long t = Ticks(created);
    // A failed query, or a creation time before the Unix epoch, gives the time of the first call
    // instead. Example: a t that is 10,000,000 units past the offset becomes 1,000,000,000 ns, one
    // second after the epoch.
    if (t < kEpochOffset) return std::chrono::system_clock::now();
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(static_cast<long long>((t - kEpochOffset) * 100))));
  }();
  return start;
}

std::uint64_t OpenHandleCount() {
  DWORD count = 0;
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &count)) return 0;
  return count;
}

}  // namespace quorvane::platform
