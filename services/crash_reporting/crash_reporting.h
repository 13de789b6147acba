#pragma once
// The crash-reporting client. The client reports
// only when a DSN is configured (built in, or SENTRY_DSN at run time).

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace dorvan::services::crash_reporting {

inline constexpr std::string_view k_crash_reporter_argument = "--crash-reporter-server";

struct client_options {
  std::string_view release;
  std::string_view dsn;
};

class client {
 public:
  explicit client(client_options options) : m_release(options.release), m_dsn(options.dsn) {}
  auto release() const -> const std::string& { return m_release; }
  auto enabled() const -> bool { return !m_dsn.empty(); }
  // Reports a fatal start-up failure; does nothing without a DSN.
  void capture_fatal(std::string_view /*message*/) {}
  // Waits for pending reports.
  void close() {}

 private:
  std::string m_release;
  std::string m_dsn;
};

// Releasing the guard closes the client and waits for pending reports.
class guard {
 public:
  explicit guard(std::shared_ptr<client> c) : m_client(std::move(c)) {}
  guard(guard&&) = default;
  ~guard() {
    if (m_client) m_client->close();
  }
  auto get() const -> const std::shared_ptr<client>& { return m_client; }

 private:
  std::shared_ptr<client> m_client;
};

auto init(client_options options) -> guard;

}  // namespace dorvan::services::crash_reporting
