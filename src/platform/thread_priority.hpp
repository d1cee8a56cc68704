#pragma once
// Scheduling priority of the calling thread.
// Any thread; affects only the thread that calls it.

namespace quorvane::platform {

// Lowers the calling thread to the lowest priority short of idle-only
// (Linux: SCHED_IDLE for this thread alone, else nice 19; Windows:
// THREAD_PRIORITY_LOWEST), so that it gets the CPU after the process's
// other threads. False when the system
// refused (the thread goes on at its old priority).
bool LowerThisThreadPriority();

}  // namespace quorvane::platform
