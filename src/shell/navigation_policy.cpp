/*
 * Decides by address alone which navigations and top documents a window accepts, in two stages.
 * Before a request, check looks at addresses of the asset scheme and admits one only if its
 * fragment carries a mark that mark_shell_load stored earlier. Once a document answers,
 * check_top_document judges its address by scheme and origin, without looking at marks. The marks
 * are the gate's changing state: mark_shell_load adds them and committed clears them, so a load
 * has to be marked before it starts. A refusal is a reason text, which the line builders turn into
 * log output.
 */
#include "shell/navigation_policy.h"

#include <algorithm>

#include "shell/asset_protocol.h"

namespace dorvan::shell {
namespace {

// Counted in bytes, so the cut may fall inside a multi-byte character.
constexpr std::size_t k_logged_url_bytes = 256;

// The checks return views of these texts; as constants they outlive any gate.
constexpr std::string_view k_new_window = "a new window on the local origin";
constexpr std::string_view k_redirect = "a redirect to the local origin";
constexpr std::string_view k_page_started = "a page-started navigation to the local origin";
constexpr std::string_view k_other_local = "the local scheme off the local origin";
constexpr std::string_view k_not_web = "a top document that is no https page";
constexpr std::string_view k_not_development = "an http top document off the development server";

// What precedes a mark in the fragment of a shell's own load, and how short a
// mark may be.
constexpr std::string_view k_mark_prefix = "dorvan-shell-load=";
constexpr std::size_t k_min_mark = 16;

auto lower(char c) -> char {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The scheme of an absolute address in lower case, or "" when it has none.
auto scheme_of(std::string_view url) -> std::string {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (const char c : url.substr(0, colon)) {
    const char l = lower(c);
    const bool ok =
        (l >= 'a' && l <= 'z') || (!scheme.empty() && ((l >= '0' && l <= '9') || l == '+' || l == '-' || l == '.'));
    if (!ok) return {};
    scheme += l;
  }
  return scheme;
}

}  // namespace

auto is_local_origin_url(std::string_view url) -> bool {
  if (scheme_of(url) != k_asset_scheme) return false;
  const std::string authority = "://" + std::string(k_asset_host);
  // The scheme matched apart from case, so it has the same length in the address and can be cut
  // off by size.
  std::string_view rest = url.substr(k_asset_scheme.size());
  if (!rest.starts_with(authority)) return false;
  rest.remove_prefix(authority.size());
  // The host must end here. A port, or a longer host name that begins with the same text, leaves
  // another character and fails.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

namespace {

// An address as a log line shows it: cut short, without control characters.
auto shown(std::string_view url) -> std::string {
  std::string out;
  for (const char c : url.substr(0, k_logged_url_bytes)) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters;
    // the cast keeps UTF-8 text intact.
    const auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7F ? '?' : c;
  }
  if (url.size() > k_logged_url_bytes) out += "...";
  return out;
}

}  // namespace

auto refusal_line(std::string_view reason, std::string_view url) -> std::string {
  return "navigation refused: " + shown(url) + " (" + std::string(reason) + ")";
}

auto put_back_line(std::string_view reason, std::string_view url, std::string_view back) -> std::string {
  // The fragment is cut off so that a load mark does not reach the log.
  return refusal_line(reason, url) + "; the window goes back to " + shown(back.substr(0, back.find('#')));
}

navigation_gate::navigation_gate(std::string_view http_base) {
  // The origin of an http base: its scheme and authority, without the path.
  if (scheme_of(http_base) != "http" || !http_base.substr(4).starts_with("://")) return;
  const auto end = http_base.find_first_of("/?#", 7);
  m_http_origin = std::string(http_base.substr(0, end));
  for (char& c : m_http_origin) c = lower(c);
}

auto navigation_gate::mark_shell_load(std::string_view url, std::string_view mark) -> std::string {
  if (scheme_of(url) != k_asset_scheme) return std::string(url);
  // A few loads may be under way at once (a failure page, then its retry);
  // more would only be marks nobody uses.
  constexpr std::size_t k_most_marks = 8;
  // The oldest mark makes room: with eight held, a ninth load drops the first, whose navigation is
  // then refused if still pending.
  if (m_marks.size() >= k_most_marks) m_marks.erase(m_marks.begin());
  m_marks.emplace_back(mark);
  // A fragment already in the address is replaced, since check expects the mark prefix right after
  // the '#'.
  return std::string(url.substr(0, url.find('#'))) + "#" + std::string(k_mark_prefix) + std::string(mark);
}

void navigation_gate::committed(std::string_view) {
  // Every mark goes, whichever document was committed.
  m_marks.clear();
}

auto navigation_gate::check(const navigation_attempt& attempt) const -> std::optional<std::string_view> {
  if (scheme_of(attempt.target) != k_asset_scheme) return std::nullopt;
  // New windows and redirects are refused before the marks are looked at, so even a valid mark
  // does not admit them.
  if (attempt.new_window) return k_new_window;
  // The shell's own loads are never redirected.
  if (attempt.redirect) return k_redirect;
  const auto hash = attempt.target.find('#');
  if (hash != std::string_view::npos && is_local_origin_url(attempt.target)) {
    const std::string_view fragment = attempt.target.substr(hash + 1);
    if (fragment.starts_with(k_mark_prefix)) {
      const std::string_view mark = fragment.substr(k_mark_prefix.size());
      // The whole rest of the fragment must equal a stored mark; one extra character fails. A
      // match does not use the mark up, so asking again about the same load gives the same answer
      // until a commit.
      if (mark.size() >= k_min_mark && std::find(m_marks.begin(), m_marks.end(), mark) != m_marks.end())
        return std::nullopt;
    }
  }
  return k_page_started;
}

auto navigation_gate::check_top_document(std::string_view url) const -> std::optional<std::string_view> {
  const std::string scheme = scheme_of(url);
  if (scheme == k_asset_scheme) return is_local_origin_url(url) ? std::nullopt : std::optional(k_other_local);
  if (scheme == "https") return std::nullopt;
  if (scheme == "http" && !m_http_origin.empty()) {
    std::string head(url.substr(0, m_http_origin.size()));
    for (char& c : head) c = lower(c);
    const std::string_view rest = url.substr(head.size());
    if (head == m_http_origin && (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#'))
      return std::nullopt;
    return k_not_development;
  }
  // Reached by other schemes, by addresses without one, and by plain http when no development
  // server is set.
  return k_not_web;
}

}  // namespace dorvan::shell
