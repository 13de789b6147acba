#pragma once
// Native crash capture. The application process starts a second process of
// its own executable, the crash reporter, joined to it by a local socket, and
// installs handlers for the fatal signals. On a crash the handler sends the
// reporter a request (crash_request.h) and waits until the reporter has
// written a minidump of the process; then the signal takes its default
// course. The reporter reports each dump through the reporting client.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/reporting/client.h"

namespace dorvan::services::crash {

using reporting::client;

// The argument that starts the executable in the crash-reporter role.
inline constexpr std::string_view k_crash_reporter_argument = "--crash-reporter-server";

struct crash_handler_options {
  // The process's arguments, without the program name.
  std::vector<std::string> arguments;
  // Where the reporter writes dumps; created when needed.
  std::filesystem::path dump_dir;
};

// Holds native capture on in the application process. Releasing it puts the
// previous signal handlers back and lets the reporter end.
class handler_handle {
 public:
  handler_handle() = default;
  explicit handler_handle(pid_t reporter) : m_reporter(reporter) {}
  handler_handle(handler_handle&& other) noexcept : m_reporter(other.m_reporter) { other.m_reporter = 0; }
  auto operator=(handler_handle&& other) noexcept -> handler_handle&;
  handler_handle(const handler_handle&) = delete;
  auto operator=(const handler_handle&) -> handler_handle& = delete;
  ~handler_handle();
  auto reporter_pid() const -> pid_t { return m_reporter; }

 private:
  pid_t m_reporter = 0;
};

// The socket path of a crash-reporter argument ("--crash-reporter-server="
// and the path) among `arguments`; an argument that begins with
// "--crash-reporter-server" but names no path gives an empty path. Inline,
// so that the executable can choose the reporter's module without linking
// any of this room.
inline auto crash_reporter_socket(const std::vector<std::string>& arguments) -> std::optional<std::string> {
  for (const auto& arg : arguments) {
    if (!arg.starts_with(k_crash_reporter_argument)) continue;
    const auto rest = std::string_view(arg).substr(k_crash_reporter_argument.size());
    return rest.starts_with('=') ? std::string(rest.substr(1)) : std::string();
  }
  return std::nullopt;
}

// In the application process: starts the crash reporter with exactly one
// argument, "--crash-reporter-server=" and a socket path in the temporary
// directory ("temp-socket-" and a fresh version 4 UUID), naming this process
// in its environment (k_application_variable, crash_reporter.h), connects to
// it, lets it trace this process and installs the handlers. Fails with a
// message when any of that fails; the process then runs without native
// capture. A signal handled returns to the handler that was there before
// ours; when that one recovers, the next crash is handled as the first.
// In the crash-reporter process: follows its application
// (follow_application), serves dumps as run_crash_reporter (crash_report.h)
// does and ends the process with its status; it never returns. The application itself starts its reporter with a module
// of its own that calls run_crash_reporter directly. Main thread, once.
auto start_crash_handler(const std::shared_ptr<client>& c, const crash_handler_options& options)
    -> std::expected<handler_handle, std::string>;

// The lower steps of start_crash_handler, for tests that run both sides.
// Installs the signal handlers, sending requests over `connection` (a
// connected socket to a reporter whose process is `reporter`). Fails when
// handlers are already installed.
auto install_crash_handler(int connection, pid_t reporter) -> std::expected<handler_handle, std::string>;

// Whether a thread of this process is handling a crash now.
auto crash_handler_busy() -> bool;

}  // namespace dorvan::services::crash
