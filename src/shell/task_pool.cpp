#include "shell/task_pool.h"

#include "platform/signal_stack.h"

namespace dorvan::shell {

task_pool::~task_pool() {
  stop();
}

void task_pool::stop() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    dropped.swap(m_queue);
    threads.swap(m_threads);
  }
  m_stop.request_stop();
  m_cv.notify_all();
  // Dropped tasks release their responders here, outside the lock.
  dropped.clear();
  for (auto& t : threads) t.join();
}

void task_pool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping) return;
    m_queue.push_back(std::move(task));
    if (m_threads.size() < m_size) m_threads.emplace_back([this] { worker(); });
  }
  m_cv.notify_one();
}

void task_pool::worker() {
  // A crash here, a stack overflow among them, still reaches the crash handler.
  platform::ensure_signal_stack();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(m_mutex);
      m_cv.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
      if (m_stopping || m_queue.empty()) return;
      task = std::move(m_queue.front());
      m_queue.pop_front();
    }
    try {
      task();
    } catch (...) {
    }
  }
}

}  // namespace dorvan::shell
