/*
 * Keeps for each category the time until which it is limited, as read from response heads, and
 * tells whether a category is limited at a given moment. The X-Sentry-Rate-Limits header decides
 * whenever it is present, whatever the status; without it, a 429 limits everything. The empty
 * category stands for all of them, so limited looks it up beside the one asked for.
 */
#include "services/reporting/rate_limits.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace dorvan::services::reporting {
namespace {

auto trim(std::string_view s) -> std::string_view {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whole seconds from a decimal number such as "60" or "2.5" (rounded up).
auto parse_seconds(std::string_view s) -> std::optional<std::chrono::seconds> {
  s = trim(s);
  const auto dot = s.find('.');
  const auto whole = s.substr(0, dot);
  if (whole.empty() || !std::all_of(whole.begin(), whole.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  long long value = 0;
  // Digits too large for a long long make the number unreadable; those that fit are capped at 365
  // days below.
  if (std::from_chars(whole.data(), whole.data() + whole.size(), value).ec != std::errc()) return std::nullopt;
  if (dot != std::string_view::npos) {
    const auto frac = s.substr(dot + 1);
    if (!std::all_of(frac.begin(), frac.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // "2.5" gives 3, while "2.0" stays 2.
    if (frac.find_first_not_of('0') != std::string_view::npos) ++value;
  }
  return std::chrono::seconds(std::min<long long>(value, 365LL * 24 * 3600));
}

}  // namespace

void rate_limits::update(const platform::http_head& head, clock::time_point now) {
  auto limit = [&](const std::string& category, std::chrono::seconds after) {
    auto& until = m_until[category];
    // A shorter limit that arrives later does not cut a running one short.
    until = std::max(until, now + after);
  };
  if (const auto header = platform::find_header(head.headers, "X-Sentry-Rate-Limits")) {
    std::string_view rest = *header;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto entry = trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // "60:error;transaction:organization" limits error and transaction for 60 seconds, and what
      // follows the second colon is ignored. "60" and "60::organization" name no category and so
      // limit all.
      const auto colon = entry.find(':');
      const auto after = parse_seconds(entry.substr(0, colon));
      // An unreadable entry is skipped alone; the others still count.
      if (!after) continue;
      auto categories = colon == std::string_view::npos ? std::string_view() : entry.substr(colon + 1);
      categories = categories.substr(0, categories.find(':'));
      if (trim(categories).empty()) {
        limit("", *after);
        continue;
      }
      while (!categories.empty()) {
        const auto semi = categories.find(';');
        const auto category = trim(categories.substr(0, semi));
        categories = semi == std::string_view::npos ? std::string_view() : categories.substr(semi + 1);
        if (!category.empty()) limit(std::string(category), *after);
      }
    }
    return;
  }
  if (head.status == 429) {
    const auto retry = platform::find_header(head.headers, "Retry-After");
    const auto after = retry ? parse_seconds(*retry) : std::nullopt;
    // A Retry-After that is missing or not a plain number, such as an HTTP date, gives 60 seconds.
    limit("", after.value_or(std::chrono::seconds(60)));
  }
}

auto rate_limits::limited(std::string_view category, clock::time_point now) const -> bool {
  for (const auto& key : {std::string_view(), category}) {
    const auto it = m_until.find(key);
    // At the very moment the limit ends, the category is free again.
    if (it != m_until.end() && it->second > now) return true;
  }
  return false;
}

}  // namespace dorvan::services::reporting
