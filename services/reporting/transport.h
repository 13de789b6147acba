#pragma once
// Where reports go and how: the DSN, the HTTP(S) settings taken from the
// environment, the rate limits the service announces, the on-disk outbox and
// the transport thread that posts envelopes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/file.h"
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
// `k_max_entries` files and `k_max_bytes` together, none older than
// `k_max_age`, the oldest dropped first. Each is written to a temporary name
// (".<name>.tmp") and renamed into place; one being sent is claimed by
// renaming it to ".sending-<pid>-<name>".
//
// Entry names: "<16-digit milliseconds>-<pid>-<sequence>[.a<tries>].envelope".
// The count of failed tries sits in the name so that it changes with the
// rename that puts a claimed entry back; a name without it (as earlier
// versions wrote them) has none, and earlier versions read the longer name.
class outbox {
 public:
  static constexpr std::size_t k_max_entries = 30;
  static constexpr std::uintmax_t k_max_bytes = 64ull * 1024 * 1024;
  static constexpr auto k_max_age = std::chrono::hours(24 * 30);
  // A temporary file this old was left by a process that ended while writing.
  static constexpr auto k_stale_temporary = std::chrono::minutes(1);
  // An entry whose send failed this many times is given up.
  static constexpr unsigned k_max_attempts = 5;

  explicit outbox(std::filesystem::path folder, platform::file_calls& calls = platform::system_file_calls())
      : m_folder(std::move(folder)), m_calls(&calls) {}
  auto folder() const -> const std::filesystem::path& { return m_folder; }
  // Keeps one envelope that failed `attempts` times so far; false when it
  // could not be written.
  auto store(std::string_view envelope_text, unsigned attempts = 0) -> bool;
  // The failed tries recorded in an entry's name.
  static auto attempts(const std::filesystem::path& entry) -> unsigned;
  // The entry's name with this count of failed tries.
  static auto with_attempts(const std::filesystem::path& entry, unsigned attempts) -> std::filesystem::path;
  // The kept envelopes, oldest first, after tidying the folder: an entry
  // claimed by a process that has ended goes back in line, a stale temporary
  // file goes, an entry stamped in the future is stamped now (the clock went
  // back), and what is too old, too many or too large goes.
  auto entries() -> std::vector<std::filesystem::path>;
  static void remove(const std::filesystem::path& entry);

 private:
  void prune();
  void recover();
  std::filesystem::path m_folder;
  platform::file_calls* m_calls;
  std::mutex m_mutex;
};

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

// Reports lost before they were sent, by reason and category, as the
// service's client reports count them ("queue_overflow", "ratelimit_backoff";
// "error", "attachment"...). Thread-safe.
class discard_counter {
 public:
  using counts = std::map<std::pair<std::string, std::string>, std::uint64_t>;
  void add(std::string_view reason, std::string_view category, std::uint64_t quantity = 1);
  // The counts so far, and starts again from zero.
  auto take() -> counts;
  // Adds counts taken before back (their report did not reach the service).
  void restore(const counts& taken);
  // The payload of a "client_report" item; nothing when nothing was lost.
  static auto report(const counts& taken) -> std::optional<std::string>;

 private:
  std::mutex m_mutex;
  counts m_counts;
};

struct transport_options {
  dsn target;
  network_settings network;
  std::shared_ptr<platform::http_client> http;
  std::string user_agent;
  std::filesystem::path outbox_folder;  // empty: no outbox
  // Longest wait for one request before it counts as failed.
  std::chrono::milliseconds request_timeout{30'000};
  // The queue's bounds: envelopes, and their bytes together. What does not
  // fit is dropped and counted as "queue_overflow".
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
