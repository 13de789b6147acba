#pragma once
// A recording privileged runner for tests: keeps every command and either
// refuses it (as a cancelled prompt does) or runs it with /bin/sh as the
// current user.

#include <sys/wait.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/privileged.h"

namespace dorvan::platform {

class fake_privileged_runner final : public privileged_runner {
 public:
  enum class outcome { run_unprivileged, cancel };
  explicit fake_privileged_runner(outcome o) : m_outcome(o) {}

  auto run_as_admin(const std::string& command, std::stop_token = {}) -> std::expected<void, std::string> override {
    {
      std::lock_guard lock(m_mutex);
      m_commands.push_back(command);
    }
    if (m_outcome == outcome::cancel) return std::unexpected(std::string("the user dismissed the prompt"));
    // The command is handed to sh as one argument, as pkexec does.
    const std::string line = "/bin/sh -c " + shell_quote(command);
    const int status = std::system(line.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return std::unexpected(std::string("the command failed"));
    return {};
  }

  auto commands() const -> std::vector<std::string> {
    std::lock_guard lock(m_mutex);
    return m_commands;
  }

 private:
  outcome m_outcome;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_commands;
};

}  // namespace dorvan::platform
