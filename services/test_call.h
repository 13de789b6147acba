#pragma once
// For unit tests of services: calls one command of a plugin as the call path
// would and waits for its one answer (commands may answer from the task pool).

#include <future>

#include "shell/app.h"

namespace dorvan::services::testing {

inline auto call(shell::plugin& plugin, shell::app_handle& app, std::string command, nlohmann::json args,
                 shell::call_grant grant = {}) -> shell::answer {
  std::promise<shell::answer> answered;
  auto future = answered.get_future();
  {
    shell::invoke c{.command = std::move(command),
                    .args = std::move(args),
                    .invoke_key = {},
                    .origin = {"main", "main", "https://vantoro.app/"},
                    .reply = shell::responder([&answered](shell::answer a) { answered.set_value(std::move(a)); }),
                    .grant = std::move(grant)};
    if (!plugin.handle(app, c)) return shell::answer::error("<not handled>");
  }
  return future.get();
}

// The message of an error answer, or the JSON text in angle brackets.
inline auto error_of(const shell::answer& a) -> std::string {
  return a.kind == shell::answer::kind::error ? a.text : "<" + a.text + ">";
}

}  // namespace dorvan::services::testing
