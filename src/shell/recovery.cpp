/*
 * Decides how a window recovers from a failed page. failure_page_url first passes the target
 * through is_retry_target, then packs the reason word, the wait from retry_delay and the encoded
 * target into one local address. is_failure_page recognises that address again, which keeps the
 * failure page from becoming its own retry target. Only web_process_watch holds state: the time of
 * the last end it was told about.
 */
#include "shell/recovery.h"

#include <algorithm>

#include "shell/asset_protocol.h"

namespace dorvan::shell {
namespace {

constexpr std::string_view k_failure_page_path = "/offline.html";

auto local_origin() -> std::string {
  return std::string(k_asset_scheme) + "://" + std::string(k_asset_host);
}

// Percent-encodes everything but the unreserved characters, so that the
// target survives as one query value whatever it holds.
auto encode_component(std::string_view text) -> std::string {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned, so that bytes from 0x80 up give table indexes 0 to 15 after the shift; ':' (0x3A)
  // becomes "%3A".
  for (const unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += k_hex[c >> 4];
      out += k_hex[c & 0xF];
    }
  }
  return out;
}

auto starts_with_ci(std::string_view text, std::string_view prefix) -> bool {
  if (text.size() < prefix.size()) return false;
  // Only text is folded to lower case, so prefix must already be lower case. The size check above
  // keeps the comparison inside text.
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char lower, char c) {
    return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == lower;
  });
}

auto has_control_or_space(std::string_view text) -> bool {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

}  // namespace

auto failure_code(failure_kind kind) -> std::string_view {
  switch (kind) {
    case failure_kind::offline:
      return "offline";
    case failure_kind::unreachable:
      return "unreachable";
    case failure_kind::timed_out:
      return "timeout";
    case failure_kind::tls:
      return "tls";
    case failure_kind::server_error:
      return "server";
    case failure_kind::web_process:
      return "crashed";
  }
  // Reached only by a value outside the enumerators.
  return "unreachable";
}

auto retry_delay(unsigned attempt) -> std::chrono::seconds {
  constexpr std::chrono::seconds k_first{3};
  constexpr std::chrono::seconds k_most{60};
  // Must come before the shift, which is undefined for counts as wide as int. Attempt 4 gives 3 *
  // 16 = 48 s; attempt 5 would give 96.
  if (attempt >= 5) return k_most;
  return std::min(k_most, k_first * (1 << attempt));
}

auto is_failure_page(std::string_view url) -> bool {
  const std::string page = local_origin() + std::string(k_failure_page_path);
  if (!url.starts_with(page)) return false;
  const std::string_view rest = url.substr(page.size());
  // The path must end here or go on with a query or fragment, so "/offline.htmlx" does not match.
  return rest.empty() || rest.front() == '?' || rest.front() == '#';
}

auto is_retry_target(std::string_view url) -> bool {
  if (url.empty() || has_control_or_space(url)) return false;
  if (starts_with_ci(url, "https://") || starts_with_ci(url, "http://")) return url.find("://") + 3 < url.size();
  const std::string local = local_origin() + "/";
  return url.starts_with(local) && !is_failure_page(url);
}

auto failure_page_url(std::string_view target, failure_kind kind, unsigned attempt) -> std::optional<std::string> {
  if (!is_retry_target(target)) return std::nullopt;
  return local_origin() + std::string(k_failure_page_path) + "?reason=" + std::string(failure_code(kind)) +
         "&wait=" + std::to_string(retry_delay(attempt).count()) + "&url=" + encode_component(target);
}

auto web_process_watch::on_ended(clock::time_point now) -> action {
  // The comparison is strict: an end exactly 60 s after the previous one counts as a first end.
  const bool again = m_last_end && now - *m_last_end < k_window;
  // Stored on both outcomes, so the window runs from the latest end. Ends at 0, 50 and 100 s give
  // reload, failure page, failure page.
  m_last_end = now;
  return again ? action::show_failure_page : action::reload;
}

}  // namespace dorvan::shell
