#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace dorvan::platform {

namespace {
constexpr int k_background_nice = 10;
}  // namespace

auto run_as_background_work() -> bool {
  // On Linux the nice value belongs to the thread: PRIO_PROCESS with a
  // thread id sets that thread's alone.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  return ::setpriority(PRIO_PROCESS, tid, k_background_nice) == 0;
}

}  // namespace dorvan::platform
