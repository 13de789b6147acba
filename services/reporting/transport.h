#pragma once
// Where reports go and how: the DSN, the HTTP(S) settings taken from the
// environment, the rate limits the service announces, the on-disk outbox and
// the transport thread that posts envelopes.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http.h"
#include "services/reporting/envelope.h"

namespace dorvan::services::reporting {

// "<scheme>://<public key>[:<secret>]@<host>[:<port>][/<path>]/<project id>"
struct dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string secret_key;
  std::string host;  // with its port, as written
  std::string path;  // "" or "/prefix"
  std::string project_id;

  // "<scheme>://<host><path>/api/<project id>/envelope/"
  auto envelope_url() const -> std::string;
  // The protocol-7 authentication header value.
  auto auth_header(std::string_view client_name) const -> std::string;
  // The DSN as written, without the secret key (envelope headers carry this;
  // the outbox keeps them on disk).
  auto text() const -> std::string;
};

// Fails with the reason when the text is not a DSN. Keys and the project id
// may hold only letters, digits, '-', '_' and '.', so nothing from the DSN can
// reach the request headers but a key.
auto parse_dsn(std::string_view text) -> std::expected<dsn, std::string>;

// Reads one environment variable; nullptr when it is not set.
using env_lookup = std::function<const char*(const char*)>;
auto process_env(const char* name) -> const char*;

// The network settings read from the environment when the client starts.
struct network_settings {
  std::string http_proxy;   // empty: direct
  std::string https_proxy;  // empty: direct
  bool accept_invalid_certs = false;

  // HTTP_PROXY before http_proxy; HTTPS_PROXY before https_proxy, falling
  // back to the HTTP proxy; SSL_VERIFY exactly "false" accepts invalid
  // certificates.
  static auto from_environment(const env_lookup& env) -> network_settings;
  // The proxy for a URL of this scheme.
  auto proxy_for(std::string_view scheme) const -> platform::http_proxy;
};

// Limits the service announced, by category; the empty category is "all".
class rate_limits {
 public:
  using clock = std::chrono::steady_clock;
  // Reads a response: X-Sentry-Rate-Limits when present, else Retry-After on a
  // 429 (60 seconds when that header is missing or unreadable).
  void update(const platform::http_head& head, clock::time_point now);
  auto limited(std::string_view category, clock::time_point now) const -> bool;

 private:
  std::map<std::string, clock::time_point, std::less<>> m_until;
};

// Envelopes that could not be sent, kept as files under one folder: at most
// `max_entries` and `max_age` old, oldest dropped first, each written to a
// temporary name and renamed into place.
class outbox {
 public:
  static constexpr std::size_t k_max_entries = 30;
  static constexpr auto k_max_age = std::chrono::hours(24 * 30);

  explicit outbox(std::filesystem::path folder) : m_folder(std::move(folder)) {}
  auto folder() const -> const std::filesystem::path& { return m_folder; }
  // Keeps one envelope; false when it could not be written.
  auto store(std::string_view envelope_text) -> bool;
  // The kept envelopes, oldest first, after dropping what is too old or too many.
  auto entries() -> std::vector<std::filesystem::path>;
  static void remove(const std::filesystem::path& entry);

 private:
  void prune();
  std::filesystem::path m_folder;
  std::mutex m_mutex;
};

struct transport_options {
  dsn target;
  network_settings network;
  std::shared_ptr<platform::http_client> http;
  std::string user_agent;
  std::filesystem::path outbox_folder;  // empty: no outbox
  // Longest wait for one request before it counts as failed.
  std::chrono::milliseconds request_timeout{30'000};
  std::size_t max_queued = 100;
};

// Posts envelopes from a thread of its own. Thread-safe.
class transport {
 public:
  explicit transport(transport_options options);
  ~transport();
  transport(const transport&) = delete;
  transport& operator=(const transport&) = delete;

  // Queues the envelope and returns at once; false when it was dropped (the
  // queue is full or the transport is closed).
  auto enqueue(envelope e) -> bool;
  // The raw text, sent unchanged unless a rate limit holds some of its items back.
  auto enqueue_raw(std::string text) -> bool;
  // Runs `work` on the transport thread, in turn with the envelopes queued.
  // Work still queued when the transport closes is dropped.
  auto enqueue_work(std::function<void()> work) -> bool;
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
