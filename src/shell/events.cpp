/*
 * Keeps page subscriptions in one list behind a mutex and works out which webviews an event
 * reaches. listen adds or replaces an entry within the byte budget of its webview, unlisten and
 * forget_webview remove entries, and webviews_for scans the list. The registry does not check
 * names itself; that is left to callers of is_valid_event_name.
 */
#include "shell/events.h"

#include <algorithm>

namespace dorvan::shell {

auto is_valid_event_name(std::string_view name) -> bool {
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

namespace {

auto bytes_of(const event_registry::listener& l) -> std::size_t {
  return sizeof(l) + l.webview.size() + l.event.size() + (l.target ? l.target->size() : 0);
}

}  // namespace

auto event_registry::listen(std::string webview, std::string event, std::optional<std::string> target, std::uint32_t id)
    -> bool {
  listener added{std::move(webview), std::move(event), std::move(target), id};
  const auto replaced = [&](const listener& l) {
    return l.id == added.id && l.webview == added.webview && l.event == added.event;
  };
  std::lock_guard lock(m_mutex);
  // The total is what the webview would hold after the change: the new entry counts, the one it
  // replaces does not. Nothing is erased before the check, so a refused listen leaves the old
  // entry in place.
  std::size_t held = bytes_of(added);
  for (const auto& l : m_listeners) {
    if (l.webview == added.webview && !replaced(l)) held += bytes_of(l);
  }
  if (held > k_listener_budget) return false;
  std::erase_if(m_listeners, replaced);
  m_listeners.push_back(std::move(added));
  return true;
}

void event_registry::unlisten(std::string_view webview, std::string_view event, std::uint32_t id) {
  std::lock_guard lock(m_mutex);
  std::erase_if(m_listeners, [&](const listener& l) { return l.webview == webview && l.event == event && l.id == id; });
}

void event_registry::forget_webview(std::string_view webview) {
  std::lock_guard lock(m_mutex);
  std::erase_if(m_listeners, [&](const listener& l) { return l.webview == webview; });
}

auto event_registry::webviews_for(std::string_view event, const std::optional<std::string>& to) const
    -> std::vector<std::string> {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> out;
  for (const auto& l : m_listeners) {
    if (l.event != event) continue;
    if (to && l.webview != *to) continue;
    // With a label given, both the webview and the listener's own target must match it. Without
    // one, neither check applies.
    if (l.target && to && *l.target != *to) continue;
    if (std::ranges::find(out, l.webview) == out.end()) out.push_back(l.webview);
  }
  return out;
}

}  // namespace dorvan::shell
