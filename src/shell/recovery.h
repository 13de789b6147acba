#pragma once
// What the shell does when a window cannot show its page: the hosted origin out
// of reach, or the webview's web process gone. The shell then puts its own
// built-in page (/offline.html of the local asset origin) in place of the game;
// that page names the reason and sends the player back to the same address
// after a wait, at once on "Try again", or when the network comes back.
// Platform-neutral; the GTK shell feeds it what WebKit reports.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace dorvan::shell {

enum class failure_kind {
  offline,      // no network at all
  unreachable,  // name not resolved, connection refused or reset, proxy failure
  timed_out,
  tls,           // certificate not trusted or handshake failed; never offered a way past
  server_error,  // an HTTP 5xx answer to the top-level document
  web_process,   // the web process ended twice within a minute
};

// The page's word for the reason, as /offline.html reads it from its address.
auto failure_code(failure_kind kind) -> std::string_view;

// How long the built-in page waits before its next try, after `attempt`
// earlier tries that failed in a row (0 for the first): a few seconds,
// doubling, never more than a minute.
auto retry_delay(unsigned attempt) -> std::chrono::seconds;

// Whether the built-in page may send the player to `url`: a web address
// (http or https), or a page of the local asset origin other than the built-in
// page itself. Script, data and file addresses never qualify.
auto is_retry_target(std::string_view url) -> bool;

// The address of the built-in page for a failed `target`, or nothing when the
// target is no retry target (the shell then leaves the window as it is).
auto failure_page_url(std::string_view target, failure_kind kind, unsigned attempt) -> std::optional<std::string>;

// Whether `url` is the built-in failure page.
auto is_failure_page(std::string_view url) -> bool;

// Decides what follows the end of a webview's web process: the first end is
// answered by reloading the page; another within a minute of the previous one
// by the built-in page. Main thread only.
class web_process_watch {
 public:
  using clock = std::chrono::steady_clock;
  enum class action { reload, show_failure_page };

  static constexpr std::chrono::seconds k_window{60};

  auto on_ended(clock::time_point now) -> action;

 private:
  std::optional<clock::time_point> m_last_end;
};

}  // namespace dorvan::shell
