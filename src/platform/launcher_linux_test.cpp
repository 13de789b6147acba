#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/launcher.h"

namespace dorvan::platform {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;

// A folder with a program that appends its arguments, one per line, to a
// log, so a test sees exactly the argument vector it got.
class launcher_test : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/launcher-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    m_log = m_dir / "log";
    m_recorder = m_dir / "recorder";
    std::ofstream(m_recorder) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << m_log.string()
                              << "'; done\nprintf -- '--\\n' >> '" << m_log.string() << "'\n";
    fs::permissions(m_recorder, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // The recorded lines once `runs` runs have finished (or after five seconds).
  auto recorded(int runs = 1) -> std::vector<std::string> {
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
      lines.clear();
      std::ifstream in(m_log);
      std::string line;
      int done = 0;
      while (std::getline(in, line)) {
        if (line == "--")
          ++done;
        else
          lines.push_back(line);
      }
      if (done >= runs) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lines;
  }

  fs::path m_dir, m_log, m_recorder;
};

TEST_F(launcher_test, the_target_reaches_the_opener_as_one_argument_and_never_as_an_option) {
  auto launcher = make_system_launcher(m_recorder.string());
  const std::string tricky = "https://a.example/x?q=\"$(touch " + (m_dir / "pwned").string() + ")\";a b`id`";
  ASSERT_TRUE(launcher->open_default(tricky));
  EXPECT_THAT(recorded(1), ElementsAre(tricky));
  ASSERT_TRUE(launcher->open_default("--help"));
  EXPECT_THAT(recorded(2), ElementsAre(tricky, "./--help"));
  EXPECT_FALSE(fs::exists(m_dir / "pwned"));
}

TEST_F(launcher_test, only_a_failure_to_start_the_opener_is_an_error) {
  auto missing = make_system_launcher((m_dir / "no-such-opener").string());
  const auto failed = missing->open_default("https://a.example/");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("No such file or directory"));
  // An opener that starts and then fails is not waited for.
  auto failing = make_system_launcher("false");
  EXPECT_TRUE(failing->open_default("https://a.example/"));
}

TEST_F(launcher_test, a_named_program_is_waited_for_and_its_status_checked) {
  auto launcher = make_system_launcher(m_recorder.string());
  ASSERT_TRUE(launcher->open_with(m_recorder.string(), "mailto:a@b.example"));
  EXPECT_THAT(recorded(1), ElementsAre("mailto:a@b.example"));  // already there: the call waited

  const auto failed = launcher->open_with("false", "https://a.example/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Launcher false https://a.example/ failed with exit status: 1");
  EXPECT_FALSE(launcher->open_with((m_dir / "absent").string(), "https://a.example/"));
}

TEST_F(launcher_test, without_a_file_manager_the_folders_holding_the_items_are_opened_once_each) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  auto launcher = make_system_launcher(m_recorder.string());
  ASSERT_TRUE(launcher->show_items({m_dir / "a", m_dir / "b", "/tmp/c"}));
  auto lines = recorded(2);
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(lines, ElementsAre("/tmp", m_dir.string()));
}

TEST_F(launcher_test, a_detached_process_gets_the_arguments_as_given) {
  auto launcher = make_system_launcher("xdg-open");
  ASSERT_TRUE(launcher->spawn_detached(m_recorder, {"vantoro://x y", "", "-v"}));
  EXPECT_THAT(recorded(1), ElementsAre("vantoro://x y", "", "-v"));
  const auto self = launcher->current_executable();
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, fs::canonical("/proc/self/exe"));
}

}  // namespace
}  // namespace dorvan::platform
