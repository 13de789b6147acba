#pragma once
// The path of every page call: invoke-key check, permission check, routing to
// a plugin or to the application's dispatcher, and exactly one answer.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bridge/acl/authority.h"
#include "shell/app.h"

namespace dorvan::bridge {

// The command by which page script fetches channel messages too large to post
// inline. It carries no capability and is never checked against the tables.
inline constexpr std::string_view k_channel_fetch_command = "plugin:__channel__|fetch";

// What the call path remembers about callers and their decisions is held
// within this many bytes (as cache_bytes() counts them), whatever pages send.
inline constexpr std::size_t k_call_cache_budget = 512 * 1024;
// The caller of a page URL longer than this is classified anew for each call
// and nothing is remembered about it.
inline constexpr std::size_t k_max_remembered_url = 8 * 1024;

class call_path {
 public:
  // `plugins` are the shell's built-in services followed by the application's,
  // in registration order; the pointers must outlive the call path.
  // `local_base`: the base URL the build loads its pages from, when it has
  // one (the development server); pages under it are local callers.
  call_path(std::string invoke_key, const acl::authority& authority, std::vector<shell::plugin*> plugins,
            shell::command_handler handler, std::optional<url::url> local_base = {});

  // Main thread. Answers the call exactly once, or drops it without an answer
  // when its invoke key does not match this start's key. A command key longer
  // than any the permission tables list is refused before anything else
  // reads it.
  void dispatch(shell::app_handle& app, shell::invoke call) const;

  // The bytes that the remembered callers and decisions hold: their nodes,
  // texts and grants. Stays within k_call_cache_budget plus one caller and
  // one decision between calls. Main thread only.
  auto cache_bytes() const -> std::size_t { return m_cache_bytes; }

 private:
  // The permission decision of one command key in one window and webview,
  // made once per caller: the authority and its tables never change after
  // start-up, so a decision for the same inputs is the same decision. Only
  // keys that the tables list are remembered, so a decision never holds a
  // page's own text.
  using decision_key = std::tuple<std::string, std::string, std::string>;  // command key, window, webview
  struct known_caller {
    acl::caller caller;
    std::map<decision_key, std::optional<shell::call_grant>, std::less<>> decisions;
  };
  // The caller of a page URL, classified once per exact URL text; `scratch`
  // when the URL is too long to remember.
  auto caller_for(std::string_view page_url, known_caller& scratch) const -> known_caller&;
  auto decide(known_caller& who, bool remember, const shell::invoke& call) const -> std::optional<shell::call_grant>;
  void forget_all() const;

  std::string m_key;
  const acl::authority& m_authority;
  std::vector<shell::plugin*> m_plugins;
  shell::command_handler m_handler;
  std::optional<url::url> m_local_base;
  // Main thread only, like dispatch. Bounded in bytes (k_call_cache_budget)
  // and in callers: a page that makes up URLs empties them now and then
  // instead of growing them.
  mutable std::map<std::string, known_caller, std::less<>> m_callers;
  mutable std::size_t m_cache_bytes = 0;
};

// A fresh invoke key: 128 random bits from the system's entropy source, as hex.
auto make_invoke_key() -> std::string;

}  // namespace dorvan::bridge
