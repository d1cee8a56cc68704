// Readers of /proc and getrusage: CPU time and resident memory of a process, and this
// thread's run-queue wait. Each reads fresh figures on every call; any thread may call them.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>

#include "base.hpp"

namespace loadgen {

// utime + stime of a process, in seconds; nullopt when unreadable.
std::optional<double> process_cpu_s(pid_t pid);

// utime + stime of each thread of a process (/proc/PID/task/*/stat), in seconds, by thread
// id; empty when unreadable.
std::map<pid_t, double> thread_cpu_s(pid_t pid);

// VmRSS of a process in KiB; -1 when unreadable.
long resident_kib(pid_t pid);

// Time the calling thread has spent runnable but waiting for a CPU (run_delay), in ns.
u64 run_queue_wait_ns();

// CPU time (user + system) of this process, in seconds.
double self_cpu_s();

}  // namespace loadgen
