#pragma once
// The server core's thread rule, checked at run time: its public entry
// points run on the thread that runs its io_context. Active in debug and
// sanitizer builds; nothing in release builds.

#include <cstdio>
#include <cstdlib>

#include "platform/asio.hpp"

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVANE_RUNTIME_CHECKS 1
#endif

namespace quorvane {

// Aborts with a message naming `where` when the calling thread is not
// running the executor's io_context.
inline void AssertInIoThread([[maybe_unused]] const Executor& executor,
                             [[maybe_unused]] const char* where) {
#ifdef QUORVANE_RUNTIME_CHECKS
  if (!executor.running_in_this_thread()) {
    std::fprintf(stderr, "%s: called outside the server's I/O thread\n", where);
    std::abort();
  }
#endif
}

// Aborts with a message when an internal invariant does not hold.
#ifdef QUORVANE_RUNTIME_CHECKS
#define QUORVANE_CHECK(condition)                                                        \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)
#else
#define QUORVANE_CHECK(condition) \
  do {                            \
  } while (false)
#endif

}  // namespace quorvane
