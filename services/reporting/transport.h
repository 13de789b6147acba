#pragma once
// The transport thread that posts envelopes to the reporting service, with
// what it needs: the DSN, the network settings, the service's rate limits,
// the outbox and the counts of what was lost.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/http.h"
#include "services/reporting/client_report.h"
#include "services/reporting/dsn.h"
#include "services/reporting/envelope.h"
#include "services/reporting/network_settings.h"
#include "services/reporting/outbox.h"
#include "services/reporting/rate_limits.h"

namespace dorvan::services::reporting {

// What became of one envelope.
enum class delivery {
  sent,      // the service took it (a 2xx answer)
  stored,    // kept in the outbox for a later start
  not_kept,  // not sent and not kept: the outbox could not take it, or the
             // transport closed first
  dropped,   // settled without delivery, not kept: the service refused it for
             // good (413 too large, another 4xx; counted in a client report)
             // or held it back by a rate limit (a 429, which the service
             // counts itself, or a limit it announced before, counted here)
};

struct transport_options {
  dsn target;
  network_settings network;
  std::shared_ptr<platform::http_client> http;
  std::string user_agent;
  std::filesystem::path outbox_folder;  // empty: no outbox
  // Longest wait for one request before it counts as failed.
  std::chrono::milliseconds request_timeout{30'000};
  // The queue's bounds: envelopes, and their bytes together with those of
  // the envelope being sent. What does not fit is dropped and counted as
  // "queue_overflow".
  std::size_t max_queued = 100;
  std::size_t max_queued_bytes = 64 * 1024 * 1024;
};

// Posts envelopes from a thread of its own. Thread-safe.
class transport {
 public:
  explicit transport(transport_options options);
  ~transport();
  transport(const transport&) = delete;
  transport& operator=(const transport&) = delete;

  using delivered = std::function<void(delivery)>;

  // Queues the envelope and returns at once; false when it was dropped (the
  // queue is full by count or bytes, or the transport is closed). `done`,
  // when given, is called on the transport thread once the envelope was
  // sent, stored or given up. Every envelope goes out with `sent_at` set to
  // the time it is sent.
  auto enqueue(envelope e, delivered done = {}) -> bool;
  // The raw text; its items are sent unchanged unless a rate limit holds
  // some of them back.
  auto enqueue_raw(std::string text) -> bool;
  // Runs `work` on the transport thread, in turn with the envelopes queued;
  // `bytes` is what it holds, counted against the queue's byte bound.
  // Work still queued when the transport closes is dropped.
  auto enqueue_work(std::function<void()> work, std::size_t bytes = 0) -> bool;
  // Counts of what was lost; they go out as a client report with the next
  // envelope sent.
  auto discards() -> discard_counter&;
  // Waits until everything queued has been handled, at most `timeout`.
  auto flush(std::chrono::milliseconds timeout) -> bool;
  // Flushes for at most `timeout`, then stops the thread. What is still queued
  // goes to the outbox; a request still running is given up.
  void close(std::chrono::milliseconds timeout);

 private:
  struct state;
  std::shared_ptr<state> m_state;
  std::thread m_thread;
};

}  // namespace dorvan::services::reporting
