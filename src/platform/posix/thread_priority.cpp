#include "platform/thread_priority.hpp"

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

namespace quorvane::platform {

bool LowerThisThreadPriority() {
  // On Linux each thread has a nice value of its own, named by its thread id.
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19) == 0;
}

}  // namespace quorvane::platform
