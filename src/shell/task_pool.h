#pragma once
// The asynchronous task pool for service commands that touch the network or
// the file system for long. Threads start when the first task arrives.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dorvan::shell {

class task_pool {
 public:
  explicit task_pool(unsigned threads = 4) : m_size(threads == 0 ? 1 : threads) {}
  task_pool(const task_pool&) = delete;
  task_pool& operator=(const task_pool&) = delete;
  ~task_pool();

  // Thread-safe. A task that throws is caught; its command must have answered
  // through its responder, which otherwise refuses the call when dropped.
  void spawn(std::function<void()> task);

 private:
  void worker();

  unsigned m_size;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_queue;
  std::vector<std::thread> m_threads;
  bool m_stopping = false;
};

}  // namespace dorvan::shell
