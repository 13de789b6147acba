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
constexpr std::size_t k_max_decisions = 256;
}  // namespace

auto call_path::caller_for(std::string_view page_url) const -> known_caller& {
  if (auto it = m_callers.find(page_url); it != m_callers.end()) return it->second;
  if (m_callers.size() >= k_max_callers) m_callers.clear();
  auto& entry = m_callers[std::string(page_url)];
  entry.caller = acl::classify_caller(page_url, shell::k_asset_scheme, m_local_base ? &*m_local_base : nullptr);
  return entry;
}

auto call_path::decide(known_caller& who, const shell::invoke& call) const -> const std::optional<shell::call_grant>& {
  const auto lookup = std::tuple<std::string_view, std::string_view, std::string_view>(
      call.command, call.origin.window_label, call.origin.webview_label);
  if (auto it = who.decisions.find(lookup); it != who.decisions.end()) return it->second;
  if (who.decisions.size() >= k_max_decisions) who.decisions.clear();
  std::optional<shell::call_grant> decided;
  if (const auto entries =
          m_authority.resolve_access(call.command, call.origin.window_label, call.origin.webview_label, who.caller))
    decided = grant_of(m_authority, call.command, *entries);
  return who.decisions
      .emplace(decision_key(call.command, call.origin.window_label, call.origin.webview_label), std::move(decided))
      .first->second;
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

  const std::string key = call.command;
  if (key != k_channel_fetch_command) {
    auto& who = caller_for(call.origin.page_url);
    // A sandboxed frame runs what its embedder does not trust, whatever its
    // URL; the local pages run only as the window's top document.
    const bool admissible = !call.origin.opaque_origin && !(who.caller.local && call.origin.sub_frame);
    const auto* grant = admissible ? &decide(who, call) : nullptr;
    if (grant == nullptr || !*grant) {
      call.reply.reject(acl::not_allowed_message(key));
      return;
    }
    call.grant = **grant;
  }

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
