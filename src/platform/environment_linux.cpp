/*
 * Keeps what each variable held before the application first set it, so that a child process can
 * be given an environment without those settings. Setting a variable records the earlier value,
 * then changes the process's environment; building the child's list undoes the recorded names and
 * copies the rest. Both sides share one mutex-guarded list.
 */
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/environment.h"

extern char** environ;

namespace dorvan::platform {
namespace {

std::mutex g_own_mutex;
std::vector<own_variable> g_own;  // guarded by g_own_mutex

}  // namespace

void set_own_variable(const char* name, const char* value, bool overwrite) {
  const char* before = std::getenv(name);
  if (before != nullptr && !overwrite) return;
  std::lock_guard lock(g_own_mutex);
  // Only the first setting knows what came from outside.
  bool known = false;
  for (const auto& v : g_own) known = known || v.name == name;
  // An absent variable is recorded as nullopt, which an empty earlier value is not: only the
  // latter goes back.
  if (!known) g_own.push_back({name, before != nullptr ? std::optional<std::string>(before) : std::nullopt});
  ::setenv(name, value, 1);
}

auto child_environment(const char* const* env, const std::vector<own_variable>& own) -> std::vector<std::string> {
  std::vector<std::string> out;
  std::vector<bool> put_back(own.size(), false);
  for (; env != nullptr && *env != nullptr; ++env) {
    const std::string entry(*env);
    const auto equals = entry.find('=');
    // Without an '=' the whole entry is the name.
    const std::string name = entry.substr(0, equals);
    bool ours = false;
    for (std::size_t i = 0; i < own.size(); ++i) {
      if (own[i].name != name) continue;
      ours = true;
      // With "1" recorded, GDK_SCALE=2 becomes GDK_SCALE=1, once even if listed twice.
      if (own[i].before && !put_back[i]) out.push_back(name + "=" + *own[i].before);
      put_back[i] = true;
    }
    if (!ours) out.push_back(entry);
  }
  // A variable ours that was removed since, but came from outside, goes back.
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (!put_back[i] && own[i].before) out.push_back(own[i].name + "=" + *own[i].before);
  }
  return out;
}

auto child_environment() -> std::vector<std::string> {
  std::lock_guard lock(g_own_mutex);
  return child_environment(environ, g_own);
}

}  // namespace dorvan::platform
