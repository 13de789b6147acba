#pragma once
// The crash-reporting client. The client reports only when a DSN is
// configured (built in, or SENTRY_DSN at run time); without one everything it
// is given is accepted and dropped.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "services/reporting/event.h"
#include "services/reporting/transport.h"

namespace dorvan::services::reporting {

struct client_options {
  std::string_view release;
  std::string_view dsn;  // the built-in DSN; empty: SENTRY_DSN, if set
  double sample_rate = 1.0;
  double traces_sample_rate = 0.0;
  std::size_t max_breadcrumbs = 100;
  std::chrono::milliseconds shutdown_timeout{2000};
  bool debug = false;
  bool attach_stacktrace = false;
  bool send_default_pii = false;
  // Envelopes that could not be sent wait here for the next start; empty: none kept.
  std::filesystem::path outbox_folder;
  // Left unset, the process environment is used.
  env_lookup env;
  // What the reports go out through; needed when there is a DSN (the
  // application hands its libcurl client in).
  std::shared_ptr<platform::http_client> http;
};

// Every member is thread-safe.
class client {
 public:
  // A disabled client: accepts everything and sends nothing.
  explicit client(std::string release);
  // An enabled client with its transport thread running.
  client(std::string release, dsn target, std::string environment, const client_options& options);
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  auto enabled() const -> bool { return m_transport != nullptr; }
  auto release() const -> const std::string& { return m_release; }
  auto environment() const -> const std::string& { return m_environment; }

  // Fills the event's event_id, timestamp, platform ("native"), level
  // ("error"), release, environment and SDK where the event has none, applies
  // the scope (`adjust`, when given, changes a copy of it for this one event),
  // adds the attachments and queues it. An event larger than
  // k_max_event_bytes loses breadcrumbs, oldest first, until it fits; one
  // that does not fit without any is dropped and counted. Returns the event
  // id, or "" when the event was dropped (disabled, sampled out, too large,
  // queue full, client closed).
  // `done`, when given and the event was queued, learns on the transport
  // thread whether it was sent, stored in the outbox or neither.
  auto capture_event(nlohmann::json event, std::vector<attachment> attachments = {},
                     std::function<void(scope&)> adjust = {}, transport::delivered done = {}) -> std::string;
  // Queues an event of level fatal whose message is `message`. For errors
  // that end the program: close the client (which flushes for at most the
  // shutdown time) before the process ends.
  void capture_fatal(std::string_view message);
  // The same for an event that arrives as JSON text (a page's): `write`
  // gets the scope and what the client fills in, and writes the event (see
  // write_event for what it must do). `attachments` go after the scope's.
  using event_writer = std::function<std::expected<written_event, unwritten>(const scope&, const event_fill&)>;
  auto capture_written_event(const event_writer& write, std::vector<attachment> attachments = {}) -> std::string;
  // Sends the envelope text as it is (rate limits still apply).
  auto send_envelope(std::string text) -> bool;

  // Runs `work` on the transport thread, in turn with the reports queued
  // before it; false when it was dropped (disabled, queue full, closed).
  // `bytes`: what the work holds, counted against the queue's byte bound.
  auto defer(std::function<void()> work, std::size_t bytes = 0) -> bool;
  // Counts reports lost before they reached the client (reason and category
  // as client reports name them); the counts go out with the next envelope.
  void count_discarded(std::string_view reason, std::string_view category, std::uint64_t quantity = 1);

  void add_breadcrumb(nlohmann::json breadcrumb);
  void configure_scope(const std::function<void(scope&)>& change);
  void set_tag(std::string key, std::string value);
  void set_extra(std::string key, nlohmann::json value);
  auto scope_copy() const -> scope;

  // Waits until everything queued has been handled, at most `timeout`.
  auto flush(std::chrono::milliseconds timeout) -> bool;
  // Flushes for at most the shutdown time and stops the transport; later
  // captures are dropped. Idempotent.
  void close();

 private:
  // The scope for one event, or nothing when the event is dropped
  // (disabled, sampled out, closed).
  auto event_scope() const -> std::optional<scope>;
  auto fill() const -> event_fill;
  // Counts an event that could not be written, or queues it with the
  // scope's attachments and `attachments`.
  auto enqueue_event(std::expected<written_event, unwritten> written, scope& s, std::vector<attachment> attachments,
                     transport::delivered done) -> std::string;

  std::string m_release;
  std::string m_environment;
  dsn m_dsn;
  double m_sample_rate = 1.0;
  std::size_t m_max_breadcrumbs = 100;
  std::chrono::milliseconds m_shutdown_timeout{2000};
  mutable std::mutex m_mutex;
  scope m_scope;
  bool m_closed = false;
  std::unique_ptr<transport> m_transport;
};

// Releasing the guard closes the client and waits for pending reports.
class guard {
 public:
  explicit guard(std::shared_ptr<client> c) : m_client(std::move(c)) {}
  guard(guard&&) = default;
  guard& operator=(guard&&) = default;
  ~guard() {
    if (m_client) m_client->close();
  }
  auto get() const -> const std::shared_ptr<client>& { return m_client; }

 private:
  std::shared_ptr<client> m_client;
};

// Makes the client: the built-in DSN if there is one, else SENTRY_DSN; the
// environment from SENTRY_ENVIRONMENT, else "production"; proxies and
// SSL_VERIFY from the environment. A built-in DSN that does not parse fails
// with "invalid value for DSN: <reason>"; an unparsable SENTRY_DSN leaves the
// client disabled, silently. With a DSN and no HTTP client it fails with "no
// HTTP client to send reports with". An enabled client also reports uncaught
// exceptions and std::terminate (see install_fatal_handler).
auto init(client_options options) -> std::expected<guard, std::string>;

// Makes std::terminate (an uncaught exception among its causes) capture a
// fatal event with `c` and flush it before the previous handler runs.
void install_fatal_handler(std::shared_ptr<client> c);

// The event for an exception: its type name and what() as the exception value.
auto exception_event(std::string_view type, std::string_view value, std::string_view mechanism) -> nlohmann::json;

}  // namespace dorvan::services::reporting
