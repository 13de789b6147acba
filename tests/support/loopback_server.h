#pragma once
// An HTTP/1.1 server on loopback for tests, plain or over TLS: records every
// request that arrives and answers as the test says. Requests whose target
// is an absolute URL or a CONNECT are recorded too, so the same server
// stands in for a proxy.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dorvan::test_support {

using header_list = std::vector<std::pair<std::string, std::string>>;

struct recorded_request {
  std::string method;
  std::string target;  // as sent: "/api/1/envelope/", "http://host/...", "host:443"
  header_list headers;
  std::string body;
  std::string raw;  // the request's bytes as they arrived, head and body
};

struct canned_response {
  canned_response(int status_ = 200, header_list headers_ = {}, std::string body_ = {})
      : status(status_), headers(std::move(headers_)), body(std::move(body_)) {}
  // An answer written exactly as `bytes`.
  static auto exactly(std::string bytes) -> canned_response {
    canned_response answer;
    answer.raw = std::move(bytes);
    return answer;
  }

  int status = 200;
  header_list headers;  // Content-Length is added unless given here
  std::string body;
  // Written exactly as given in place of status, headers and body.
  std::optional<std::string> raw;
  // Without Content-Length: the connection's end ends the body.
  bool no_length = false;
  // Only the first bytes of the answer's body are sent, then nothing until
  // the server stops.
  std::optional<std::size_t> stall_after;
  // Waited before the answer, and after it before the connection closes.
  std::chrono::milliseconds delay{};
  std::chrono::milliseconds hold{};
  // The connection stays open for the next request (no "Connection: close").
  bool keep_open = false;
};

// A certificate for 127.0.0.1 and its key.
struct tls_identity {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// Makes a self-signed certificate for 127.0.0.1 (the openssl tool) in
// `folder`, as `server.pem` and `server.key`. Throws when the tool fails.
auto make_loopback_identity(const std::filesystem::path& folder) -> tls_identity;

class loopback_server {
 public:
  // nullopt: never answer; the connection is held until the server stops.
  using handler = std::function<std::optional<canned_response>(const recorded_request&)>;

  // Answers 200 with `{}` until told otherwise; over TLS with `tls`.
  loopback_server();
  explicit loopback_server(handler h, std::optional<tls_identity> tls = std::nullopt);
  ~loopback_server();
  loopback_server(const loopback_server&) = delete;
  loopback_server& operator=(const loopback_server&) = delete;

  auto port() const -> int { return m_port; }
  // "http://127.0.0.1:<port>" (https with TLS) followed by `path`.
  auto url(std::string_view path = "") const -> std::string;
  void set_handler(handler h);
  auto requests() const -> std::vector<recorded_request>;
  void clear_requests();
  // Connections accepted so far.
  auto connections() const -> std::size_t;
  // Waits until at least `count` requests arrived.
  auto wait_for(std::size_t count, std::chrono::milliseconds timeout) const -> bool;

 private:
  class connection;
  void serve(int fd);
  auto serve_one(connection& c, std::string& buffer) -> bool;
  // Waits `time`, or until the server stops; false when it stops.
  auto pause(std::chrono::milliseconds time) -> bool;

  int m_listen = -1;
  int m_port = 0;
  void* m_tls = nullptr;  // SSL_CTX
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_arrived;
  std::condition_variable m_stop_cv;
  bool m_stopping = false;
  handler m_handler;
  std::size_t m_connections = 0;
  std::vector<recorded_request> m_requests;
  std::vector<std::thread> m_threads;
  std::vector<int> m_open;
  std::thread m_accept;
};

// A handler that gives every request the same answer.
auto always(canned_response answer) -> loopback_server::handler;

}  // namespace dorvan::test_support
