#pragma once
// Variables the application sets for itself (the renderer it chose, for
// instance) are its own: the programs it starts for the player (the default
// browser, a named program, the application started anew by a restart) get
// the environment the application was started with, not ours.

#include <optional>
#include <string>
#include <vector>

namespace dorvan::platform {

// A variable the process set for itself, and what it was before.
struct own_variable {
  std::string name;
  std::optional<std::string> before;  // absent: it was not set
};

// Sets `name` to `value` in this process (unless it is set already and
// `overwrite` is false) and remembers what it was, so that children get the
// earlier value, or none. Main thread, before other threads run.
void set_own_variable(const char* name, const char* value, bool overwrite);

// `env` (NAME=value entries, null-terminated) with every variable of `own`
// put back as it was before: removed when it was not set, its old value
// otherwise. Other entries keep their order.
auto child_environment(const char* const* env, const std::vector<own_variable>& own) -> std::vector<std::string>;

// The same for this process's environment and the variables it set through
// set_own_variable. Any thread.
auto child_environment() -> std::vector<std::string>;

}  // namespace dorvan::platform
