#include "shell/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace dorvan::shell {
namespace {

using namespace std::chrono_literals;

// Stopping the pool is what lets the shell destroy what tasks use: a task
// that waits sees the stop at once, tasks not yet started never run, and
// none runs once stop has returned.
TEST(task_pool, stop_ends_waiting_tasks_and_drops_the_rest) {
  task_pool pool(1);
  std::promise<void> running;
  std::atomic<bool> saw_stop = false;
  std::atomic<int> late_runs = 0;
  pool.spawn([&] {
    running.set_value();
    const auto token = pool.stop_token();
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!token.stop_requested() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    saw_stop = token.stop_requested();
  });
  pool.spawn([&] { ++late_runs; });  // queued behind the waiting task
  running.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  pool.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(saw_stop);
  pool.spawn([&] { ++late_runs; });
  pool.stop();
  EXPECT_EQ(late_runs, 0);
}

}  // namespace
}  // namespace dorvan::shell
