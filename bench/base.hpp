// Shared basics of the load generator: integer shorthands, time units, the monotonic
// clock and the fatal-error exit. Every function here is safe from any thread.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace loadgen {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u64 kMs = 1'000'000;
constexpr u64 kSec = 1'000'000'000;

// CLOCK_MONOTONIC in nanoseconds.
inline u64 now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<u64>(ts.tv_sec) * kSec + static_cast<u64>(ts.tv_nsec);
}

// Blocks the calling thread for ms milliseconds.
inline void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Prints "loadgen: <what>: <errno text>" and exits with status 2.
[[noreturn]] inline void die(const char* what) {
  std::fprintf(stderr, "loadgen: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

}  // namespace loadgen
