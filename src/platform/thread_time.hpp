#pragma once
// CPU time used by the calling thread (user and system time together).
// Any thread; about a microsecond per call.

#include <chrono>

namespace quorvane::platform {

// CPU time the calling thread has used since it started (0 if unknown).
std::chrono::nanoseconds ThisThreadCpuTime();

}  // namespace quorvane::platform
