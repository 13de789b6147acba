#pragma once
// The path of every page call: invoke-key check, permission check, routing to
// a plugin or to the application's dispatcher, and exactly one answer.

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

class call_path {
 public:
  // `plugins` are the shell's built-in services followed by the application's,
  // in registration order; the pointers must outlive the call path.
  // `local_base`: the base URL the build loads its pages from, when it has
  // one (the development server); pages under it are local callers.
  call_path(std::string invoke_key, const acl::authority& authority, std::vector<shell::plugin*> plugins,
            shell::command_handler handler, std::optional<url::url> local_base = {});

  // Main thread. Answers the call exactly once, or drops it without an answer
  // when its invoke key does not match this start's key.
  void dispatch(shell::app_handle& app, shell::invoke call) const;

 private:
  // The permission decision of one command key in one window and webview,
  // made once per caller: the authority and its tables never change after
  // start-up, so a decision for the same inputs is the same decision.
  using decision_key = std::tuple<std::string, std::string, std::string>;  // command key, window, webview
  struct known_caller {
    acl::caller caller;
    std::map<decision_key, std::optional<shell::call_grant>, std::less<>> decisions;
  };
  // The caller of a page URL, classified once per exact URL text.
  auto caller_for(std::string_view page_url) const -> known_caller&;
  auto decide(known_caller& who, const shell::invoke& call) const -> const std::optional<shell::call_grant>&;

  std::string m_key;
  const acl::authority& m_authority;
  std::vector<shell::plugin*> m_plugins;
  shell::command_handler m_handler;
  std::optional<url::url> m_local_base;
  // Main thread only, like dispatch. Bounded: a page that makes up URLs or
  // command keys empties them now and then instead of growing them.
  mutable std::map<std::string, known_caller, std::less<>> m_callers;
};

// A fresh invoke key: 128 random bits from the system's entropy source, as hex.
auto make_invoke_key() -> std::string;

}  // namespace dorvan::bridge
