/*
 * Sets the calling thread to THREAD_PRIORITY_LOWEST; true when Windows accepts.
 */
#include "platform/thread_priority.hpp"

#include <windows.h>

namespace quorvane::platform {

bool LowerThisThreadPriority() {
  return ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_LOWEST) != 0;
}

}  // namespace quorvane::platform
