#include "platform/thread_priority.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

namespace quorvane::platform {

bool LowerThisThreadPriority() {
#ifdef SCHED_IDLE
  // Below every normal thread, and a normal thread that wakes up takes the
  // CPU from it at once (nice 19 alone may first run out its time slice).
  sched_param param{};
  param.sched_priority = 0;
  if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param) == 0) return true;
#endif
  // On Linux each thread has a nice value of its own, named by its thread id.
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19) == 0;
}

}  // namespace quorvane::platform
