#pragma once
// What the operating system knows about this process: CPU time, resident
// memory, start time and open handles. Any thread; each call asks the system afresh.

#include <chrono>
#include <cstdint>

namespace quorvane::platform {

// User plus system CPU time of all the process's threads (0 if unknown).
std::chrono::nanoseconds ProcessCpuTime();

// Resident memory (working set) of the process in bytes (0 if unknown).
std::uint64_t ResidentMemoryBytes();

// When the process started (the time of the first call if the system does
// not say).
std::chrono::system_clock::time_point ProcessStartTime();

// Open file descriptors (POSIX: the entries of /proc/self/fd) or handles
// (Windows: GetProcessHandleCount) of the process; 0 if unknown.
std::uint64_t OpenHandleCount();

}  // namespace quorvane::platform
