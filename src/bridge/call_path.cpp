#include "bridge/call_path.h"

#include <array>
#include <cstdio>

#include "platform/entropy.h"
#include "shell/asset_protocol.h"

namespace dorvan::bridge {
namespace {

// Compares without stopping at the first difference, so the time taken says
// nothing about how much of a guessed key was right.
auto keys_equal(std::string_view a, std::string_view b) -> bool {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

auto not_found(std::string_view key) -> std::string {
  return "Command " + std::string(key) + " not found";
}

auto values_of(const acl::scope_lists& lists) -> shell::scope_values {
  return {lists.allow, lists.deny};
}

// The kept entries and the service's global scope, as the handler sees them.
auto grant_of(const acl::authority& authority, std::string_view key, const acl::granted_entries& entries)
    -> shell::call_grant {
  shell::call_grant grant;
  for (const auto& entry : entries) {
    auto& kept = grant.entries.emplace_back();
    if (!entry->scope) continue;
    kept.scope_reference = std::string(*entry->scope);
    if (const auto* lists = authority.command_scope(*entry->scope)) kept.scope = values_of(*lists);
  }
  if (key.starts_with("plugin:")) {
    const auto bar = key.find('|');
    if (bar != std::string_view::npos) {
      if (const auto* lists = authority.global_scope(key.substr(7, bar - 7))) grant.global = values_of(*lists);
    }
  }
  return grant;
}

}  // namespace

auto make_invoke_key() -> std::string {
  std::array<std::byte, 16> raw{};
  platform::system_entropy().fill(raw);
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string key;
  for (auto b : raw) {
    key += k_hex[static_cast<unsigned>(b) >> 4];
    key += k_hex[static_cast<unsigned>(b) & 0xF];
  }
  return key;
}

call_path::call_path(std::string invoke_key, const acl::authority& authority, std::vector<shell::plugin*> plugins,
                     shell::command_handler handler, std::optional<url::url> local_base)
    : m_key(std::move(invoke_key)),
      m_authority(authority),
      m_plugins(std::move(plugins)),
      m_handler(std::move(handler)),
      m_local_base(std::move(local_base)) {}

namespace {

constexpr std::size_t k_max_callers = 32;

// What a map node costs beside its value: the allocator's header and the
// tree's links, rounded up.
constexpr std::size_t k_node_bytes = 64;

// The heap bytes a string owns beyond its own object.
auto heap_bytes(std::string_view text, std::size_t capacity) -> std::size_t {
  return capacity > 15 ? capacity + 1 : (text.size() > 15 ? text.size() + 1 : 0);
}
auto heap_bytes(const std::string& text) -> std::size_t {
  return heap_bytes(text, text.capacity());
}

// The heap bytes a JSON value owns. Scope values come from the permission
// tables, never from a page, and nest only a few levels.
auto heap_bytes(const nlohmann::json& value) -> std::size_t {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return sizeof(std::string) + heap_bytes(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      const auto& array = value.get_ref<const nlohmann::json::array_t&>();
      std::size_t bytes = sizeof(array) + array.capacity() * sizeof(nlohmann::json);
      for (const auto& item : array) bytes += heap_bytes(item);
      return bytes;
    }
    case nlohmann::json::value_t::object: {
      const auto& object = value.get_ref<const nlohmann::json::object_t&>();
      std::size_t bytes = sizeof(object);
      for (const auto& [name, item] : object)
        bytes += k_node_bytes + sizeof(nlohmann::json::object_t::value_type) + heap_bytes(name) + heap_bytes(item);
      return bytes;
    }
    case nlohmann::json::value_t::binary:
      return sizeof(nlohmann::json::binary_t) + value.get_binary().capacity();
    default:
      return 0;
  }
}

auto heap_bytes(const std::vector<nlohmann::json>& values) -> std::size_t {
  std::size_t bytes = values.capacity() * sizeof(nlohmann::json);
  for (const auto& v : values) bytes += heap_bytes(v);
  return bytes;
}

auto heap_bytes(const shell::call_grant& grant) -> std::size_t {
  std::size_t bytes = grant.entries.capacity() * sizeof(shell::call_grant::entry);
  for (const auto& entry : grant.entries) {
    if (entry.scope_reference) bytes += heap_bytes(*entry.scope_reference);
    if (entry.scope) bytes += heap_bytes(entry.scope->allow) + heap_bytes(entry.scope->deny);
  }
  return bytes + heap_bytes(grant.global.allow) + heap_bytes(grant.global.deny);
}

}  // namespace

void call_path::forget_all() const {
  m_callers.clear();
  m_cache_bytes = 0;
}

auto call_path::caller_for(std::string_view page_url, known_caller& scratch) const -> known_caller& {
  if (page_url.size() > k_max_remembered_url) {
    scratch.caller = acl::classify_caller(page_url, shell::k_asset_scheme, m_local_base ? &*m_local_base : nullptr);
    return scratch;
  }
  if (auto it = m_callers.find(page_url); it != m_callers.end()) return it->second;
  if (m_callers.size() >= k_max_callers) forget_all();
  auto [it, added] = m_callers.try_emplace(std::string(page_url));
  auto& entry = it->second;
  entry.caller = acl::classify_caller(page_url, shell::k_asset_scheme, m_local_base ? &*m_local_base : nullptr);
  m_cache_bytes += k_node_bytes + sizeof(*it) + heap_bytes(it->first);
  if (entry.caller.page_url) m_cache_bytes += heap_bytes(entry.caller.page_url->href(), 0);
  return entry;
}

auto call_path::decide(known_caller& who, bool remember, const shell::invoke& call) const
    -> std::optional<shell::call_grant> {
  const auto lookup = std::tuple<std::string_view, std::string_view, std::string_view>(
      call.command, call.origin.window_label, call.origin.webview_label);
  if (auto it = who.decisions.find(lookup); it != who.decisions.end()) return it->second;
  std::optional<shell::call_grant> decided;
  if (const auto entries =
          m_authority.resolve_access(call.command, call.origin.window_label, call.origin.webview_label, who.caller))
    decided = grant_of(m_authority, call.command, *entries);
  // A name that names no command is refused for everybody: remembering it
  // would keep the page's text and save nothing.
  if (!remember || !m_authority.lists_command(call.command)) return decided;
  const auto it =
      who.decisions.emplace(decision_key(call.command, call.origin.window_label, call.origin.webview_label), decided)
          .first;
  const auto& [k, grant] = *it;
  m_cache_bytes += k_node_bytes + sizeof(*it) + heap_bytes(std::get<0>(k)) + heap_bytes(std::get<1>(k)) +
                   heap_bytes(std::get<2>(k)) + (grant ? heap_bytes(*grant) : 0);
  return decided;
}

void call_path::dispatch(shell::app_handle& app, shell::invoke call) const {
  if (!keys_equal(call.invoke_key, m_key)) {
    std::fputs("page call dropped: the invoke key did not match\n", stderr);
    call.reply.abandon();
    return;
  }

  if (call.unusable) {
    call.reply.reject(*call.unusable);
    return;
  }

  if (call.command != k_channel_fetch_command) {
    // Longer than any key the tables list: it names nothing, and nothing
    // copies, hashes or remembers it.
    if (call.command.size() > m_authority.longest_command_key()) {
      call.reply.reject(acl::not_allowed_message(call.command));
      return;
    }
    // Whatever one call added beyond the budget goes before the next.
    if (m_cache_bytes > k_call_cache_budget) forget_all();
    known_caller scratch;
    auto& who = caller_for(call.origin.page_url, scratch);
    // A sandboxed frame runs what its embedder does not trust, whatever its
    // URL; the local pages run only as the window's top document.
    const bool admissible = !call.origin.opaque_origin && !(who.caller.local && call.origin.sub_frame);
    auto grant = admissible ? decide(who, &who != &scratch, call) : std::nullopt;
    if (!grant) {
      call.reply.reject(acl::not_allowed_message(call.command));
      return;
    }
    call.grant = std::move(*grant);
  }
  const std::string key = call.command;

  try {
    bool handled = false;
    if (key.starts_with("plugin:")) {
      const auto bar = key.find('|');
      if (bar != std::string::npos) {
        const std::string_view service = std::string_view(key).substr(7, bar - 7);
        for (auto* p : m_plugins) {
          if (p->name() == service) {
            call.command = key.substr(bar + 1);
            handled = p->handle(app, call);
            break;
          }
        }
      }
    } else if (m_handler) {
      handled = m_handler(app, call);
    }
    if (!handled) call.reply.reject(not_found(key));
  } catch (const std::exception& e) {
    call.reply.reject(e.what());
  } catch (...) {
    call.reply.reject("the command failed unexpectedly");
  }
}

}  // namespace dorvan::bridge
