/*
 * Checks that run_as_background_work changes the nice value of the calling thread and leaves the
 * thread that started it alone.
 */
#include "platform/thread_priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace dorvan::platform {
namespace {

auto own_nice() -> int {
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

TEST(thread_priority, lowers_the_calling_thread_only) {
  const int before = own_nice();
  int in_thread = before;
  bool ok = false;
  std::thread([&] {
    ok = run_as_background_work();
    // Read inside the thread: its nice value is gone once it ends.
    in_thread = own_nice();
  }).join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(in_thread, 10);
  EXPECT_EQ(own_nice(), before);
}

}  // namespace
}  // namespace dorvan::platform
