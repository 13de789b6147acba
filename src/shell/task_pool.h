#pragma once
// The asynchronous task pool for service commands that touch the network or
// the file system for long. Threads start when the first task arrives.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace dorvan::shell {

class task_pool {
 public:
  explicit task_pool(unsigned threads = 4) : m_size(threads == 0 ? 1 : threads) {}
  task_pool(const task_pool&) = delete;
  task_pool& operator=(const task_pool&) = delete;
  // Stops the pool (see `stop`).
  ~task_pool();

  // Thread-safe. A task that throws is caught; its command must have answered
  // through its responder, which otherwise refuses the call when dropped.
  // After `stop` the task is dropped without running.
  void spawn(std::function<void()> task);

  // Set once the pool is stopping. Tasks that wait on the network, on a
  // child process or on the main thread watch it and end early: the owner of
  // the pool stops it before it destroys what the tasks use.
  auto stop_token() const -> std::stop_token { return m_stop.get_token(); }

  // Thread-safe; not from a task. Drops the tasks that have not started,
  // requests running ones to stop and waits for them. Idempotent.
  void stop();

 private:
  void worker();

  unsigned m_size;
  std::stop_source m_stop;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_queue;
  std::vector<std::thread> m_threads;
  bool m_stopping = false;
};

}  // namespace dorvan::shell
