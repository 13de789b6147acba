#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/os_error.h"
#include "platform/privileged.h"

extern char** environ;

namespace dorvan::platform {
namespace {

class pkexec_runner final : public privileged_runner {
 public:
  auto run_as_admin(const std::vector<std::string>& program, std::stop_token stop)
      -> std::expected<void, std::string> override {
    if (program.empty() || !program.front().starts_with('/'))
      return std::unexpected(std::string("the privileged program must be an absolute path"));
    // pkexec runs the program with these arguments as they are: no shell.
    std::vector<std::string> args = {"pkexec"};
    args.insert(args.end(), program.begin(), program.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "pkexec", nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected(os_error(rc));
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) return std::unexpected(std::string("waitpid failed"));
      if (stop.stop_requested()) {
        // The prompt goes with its helper; whatever the program had begun
        // (one exchange) leaves a whole bundle.
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 20 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(50 * 1000);
        if (::waitpid(pid, &status, WNOHANG) == 0) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &status, 0);
        }
        return std::unexpected(std::string("the privileged step was stopped"));
      }
      ::usleep(20 * 1000);
    }
    if (!WIFEXITED(status)) return std::unexpected(std::string("the privileged command was killed"));
    // pkexec: 126 when the user dismissed the prompt, 127 when not authorised.
    if (WEXITSTATUS(status) != 0)
      return std::unexpected("the privileged command failed with status " + std::to_string(WEXITSTATUS(status)));
    return {};
  }
};

}  // namespace

auto make_privileged_runner() -> std::unique_ptr<privileged_runner> {
  return std::make_unique<pkexec_runner>();
}

}  // namespace dorvan::platform
