#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/privileged.h"
#include "tests/support/temp_folder.h"

namespace dorvan::platform {
namespace {

namespace fs = std::filesystem;

// A stand-in for pkexec that waits, as the password prompt does: a stop
// request ends the wait at once and takes the helper with it. The program
// and its arguments reach pkexec as they are, whatever a shell would make of
// them.
TEST(pkexec_runner, a_stop_during_the_prompt_ends_it_at_once) {
  const test_support::temp_folder folder("pkexec");
  const fs::path& dir = folder.path;
  const auto pid_file = dir / "pid";
  {
    std::ofstream script(dir / "pkexec");
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir / "args").string() << "'\necho $$ > '" << pid_file.string()
           << "'\nexec sleep 60\n";
  }
  fs::permissions(dir / "pkexec", fs::perms(0755));
  const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + saved).c_str(), 1);
  auto runner = make_privileged_runner();
  std::stop_source stop;
  std::chrono::steady_clock::time_point requested;
  std::thread stopper([&] {
    for (int i = 0; i < 200 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    requested = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  const std::vector<std::string> program = {"/usr/bin/true", "--install-update", "/tmp/a b/é $(x)", "'; rm -rf ~"};
  const auto result = runner->run_as_admin(program, stop.get_token());
  const auto returned = std::chrono::steady_clock::now();
  stopper.join();
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the privileged step was stopped");
  std::ifstream in(pid_file);
  pid_t helper = 0;
  in >> helper;
  ASSERT_GT(helper, 0);
  // Reaped by the runner: no such process any more.
  EXPECT_NE(::kill(helper, 0), 0);
  EXPECT_LT(returned - requested, std::chrono::seconds(1));
  std::ifstream args_in(dir / "args");
  std::vector<std::string> args;
  for (std::string line; std::getline(args_in, line);) args.push_back(line);
  EXPECT_EQ(args, program);
}

}  // namespace
}  // namespace dorvan::platform
