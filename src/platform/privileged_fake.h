#pragma once
// A recording privileged runner for tests: keeps every program line and
// either refuses it (as a cancelled prompt does) or runs it as the current
// user, its arguments handed over as they are.

#include <spawn.h>
#include <sys/wait.h>

#include <mutex>
#include <vector>

#include "platform/privileged.h"

extern char** environ;

namespace dorvan::platform {

class fake_privileged_runner final : public privileged_runner {
 public:
  enum class outcome { run_unprivileged, cancel };
  explicit fake_privileged_runner(outcome o) : m_outcome(o) {}

  auto run_as_admin(const std::vector<std::string>& program, std::stop_token = {})
      -> std::expected<void, std::string> override {
    {
      std::lock_guard lock(m_mutex);
      m_commands.push_back(program);
    }
    if (m_outcome == outcome::cancel) return std::unexpected(std::string("the user dismissed the prompt"));
    if (program.empty()) return std::unexpected(std::string("no program"));
    std::vector<std::string> args = program;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      return std::unexpected(std::string("the program could not be started"));
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return std::unexpected(std::string("the program failed"));
    return {};
  }

  auto commands() const -> std::vector<std::vector<std::string>> {
    std::lock_guard lock(m_mutex);
    return m_commands;
  }

 private:
  outcome m_outcome;
  mutable std::mutex m_mutex;
  std::vector<std::vector<std::string>> m_commands;
};

}  // namespace dorvan::platform
