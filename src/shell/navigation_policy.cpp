#include "shell/navigation_policy.h"

#include <algorithm>

#include "shell/asset_protocol.h"

namespace dorvan::shell {
namespace {

constexpr std::size_t k_logged_url_bytes = 256;

constexpr std::string_view k_new_window = "a new window on the local origin";
constexpr std::string_view k_redirect = "a redirect to the local origin";
constexpr std::string_view k_page_started = "a page-started navigation to the local origin";
constexpr std::string_view k_other_local = "the local scheme off the local origin";
constexpr std::string_view k_not_web = "a top document that is no https page";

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
  std::string_view rest = url.substr(k_asset_scheme.size());
  if (!rest.starts_with(authority)) return false;
  rest.remove_prefix(authority.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

auto refusal_line(std::string_view reason, std::string_view url) -> std::string {
  std::string shown;
  for (const char c : url.substr(0, k_logged_url_bytes)) {
    const auto u = static_cast<unsigned char>(c);
    shown += u < 0x20 || u == 0x7F ? '?' : c;
  }
  if (url.size() > k_logged_url_bytes) shown += "...";
  return "navigation refused: " + shown + " (" + std::string(reason) + ")";
}

void navigation_gate::expect_shell_load(std::string_view url) {
  m_expected.emplace_back(url);
}

void navigation_gate::committed(std::string_view url) {
  m_expected.clear();
  m_top_is_local = is_local_origin_url(url);
}

auto navigation_gate::check(const navigation_attempt& attempt) const -> std::optional<std::string_view> {
  if (scheme_of(attempt.target) != k_asset_scheme) return std::nullopt;
  if (attempt.new_window) return k_new_window;
  // The shell's own loads are never redirected.
  if (attempt.redirect) return k_redirect;
  if (std::find(m_expected.begin(), m_expected.end(), attempt.target) != m_expected.end()) return std::nullopt;
  // The failure page's retry (its target may be the loader).
  if (m_top_is_local && is_local_origin_url(attempt.target)) return std::nullopt;
  return k_page_started;
}

auto navigation_gate::check_top_document(std::string_view url) const -> std::optional<std::string_view> {
  const std::string scheme = scheme_of(url);
  if (scheme == k_asset_scheme) return is_local_origin_url(url) ? std::nullopt : std::optional(k_other_local);
  if (scheme == "https" || (scheme == "http" && m_allow_plain_http)) return std::nullopt;
  return k_not_web;
}

}  // namespace dorvan::shell
