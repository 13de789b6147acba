#pragma once
// A small HTTP/1.1 server on loopback for tests: records every request that
// arrives and answers as the test says. Requests whose target is an absolute
// URL or a CONNECT are recorded too, so the same server stands in for a proxy.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"

namespace dorvan::services::reporting::testing {

struct recorded_request {
  std::string method;
  std::string target;  // as sent: "/api/1/envelope/", "http://host/...", "host:443"
  platform::http_headers headers;
  std::string body;
};

struct canned_response {
  int status = 200;
  platform::http_headers headers;
  std::string body;
};

class test_server {
 public:
  // nullopt: never answer; the connection is held until the server stops.
  using handler = std::function<std::optional<canned_response>(const recorded_request&)>;

  test_server();
  ~test_server();
  auto port() const -> int { return m_port; }
  auto url() const -> std::string { return "http://127.0.0.1:" + std::to_string(m_port); }
  void set_handler(handler h);
  auto requests() const -> std::vector<recorded_request>;
  // Waits until at least `count` requests arrived.
  auto wait_for(std::size_t count, std::chrono::milliseconds timeout) const -> bool;

 private:
  void serve(int fd);
  int m_listen = -1;
  int m_port = 0;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_arrived;
  std::condition_variable m_stop_cv;
  bool m_stopping = false;
  handler m_handler;
  std::vector<recorded_request> m_requests;
  std::vector<std::thread> m_threads;
  std::vector<int> m_open;
  std::thread m_accept;
};

}  // namespace dorvan::services::reporting::testing
