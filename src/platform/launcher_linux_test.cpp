#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/environment.h"
#include "platform/launcher.h"
#include "tests/support/temp_folder.h"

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
    m_dir = m_folder.path;
    m_log = m_dir / "log";
    m_recorder = m_dir / "recorder";
    std::ofstream(m_recorder) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << m_log.string()
                              << "'; done\nprintf -- '--\\n' >> '" << m_log.string() << "'\n";
    fs::permissions(m_recorder, fs::perms::owner_all);
  }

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

  test_support::temp_folder m_folder{"launcher"};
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

// A program that cannot be started is answered in the system's words, with
// neither the program's path nor the launcher's own wording around them.
TEST_F(launcher_test, a_program_that_cannot_start_is_answered_in_the_systems_words) {
  std::ofstream(m_dir / "not-executable") << "#!/bin/sh\nexit 0\n";
  fs::permissions(m_dir / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  const struct {
    fs::path program;
    const char* error;
  } rows[] = {
      {m_dir / "no-such-opener", "No such file or directory (os error 2)"},
      {m_dir / "not-executable", "Permission denied (os error 13)"},
      {"no-such-opener-in-path", "No such file or directory (os error 2)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program.string());
    auto launcher = make_system_launcher(row.program.string());
    const auto opened = launcher->open_default("https://a.example/");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), row.error);
    const auto with = launcher->open_with(row.program.string(), "https://a.example/");
    ASSERT_FALSE(with);
    EXPECT_EQ(with.error(), row.error);
    if (row.program.has_parent_path()) {
      const auto spawned = launcher->spawn_detached(row.program, {"vantoro://a"});
      ASSERT_FALSE(spawned);
      EXPECT_EQ(spawned.error(), row.error);
    }
  }
  // An opener that starts and then fails is not waited for.
  auto failing = make_system_launcher("false");
  EXPECT_TRUE(failing->open_default("https://a.example/"));
}

// What we start is not ours: it gets none of our descriptors beyond the
// standard three, and once it ends it leaves no zombie behind.
TEST_F(launcher_test, a_started_program_inherits_no_descriptor_and_is_reaped) {
  const int leaked = dup2(open("/dev/null", O_RDONLY), 100);  // no close-on-exec
  ASSERT_EQ(leaked, 100);
  const auto probe = m_dir / "probe";
  std::ofstream(probe) << "#!/bin/sh\nif [ -e /proc/$$/fd/100 ]; then echo inherited; else echo clean; fi >> '"
                       << m_log.string() << "'\nprintf -- '--\\n' >> '" << m_log.string() << "'\n";
  fs::permissions(probe, fs::perms::owner_all);
  auto launcher = make_system_launcher(probe.string());
  ASSERT_TRUE(launcher->open_default("x"));
  EXPECT_THAT(recorded(1), ElementsAre("clean"));
  close(leaked);

  // Our children, living or zombies, from the process table.
  const auto children = [] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "stat");
      std::string stat;
      if (!std::getline(in, stat)) continue;
      std::istringstream rest(stat.substr(stat.rfind(')') + 1));
      char state = 0;
      pid_t parent = 0;
      if (rest >> state >> parent && parent == getpid()) ++count;
    }
    return count;
  };
  for (int i = 0; i < 100 && children() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(children(), 0);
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

// The renderer choice and the like are the application's own: the player's
// browser and a restarted application get the environment we were given.
TEST_F(launcher_test, started_programs_get_the_players_environment_not_ours) {
  const auto env_recorder = m_dir / "env-recorder";
  std::ofstream(env_recorder) << "#!/bin/sh\nprintf '%s\\n' \"own=${DORVAN_LAUNCH_OWN-unset}\" "
                                 "\"player=${DORVAN_LAUNCH_PLAYER-unset}\" >> '"
                              << m_log.string() << "'\nprintf -- '--\\n' >> '" << m_log.string() << "'\n";
  fs::permissions(env_recorder, fs::perms::owner_all);
  ::unsetenv("DORVAN_LAUNCH_OWN");
  ::setenv("DORVAN_LAUNCH_PLAYER", "from outside", 1);
  set_own_variable("DORVAN_LAUNCH_OWN", "cairo", false);
  set_own_variable("DORVAN_LAUNCH_PLAYER", "ours", true);
  auto launcher = make_system_launcher(env_recorder.string());
  ASSERT_TRUE(launcher->open_default("https://a.example/"));
  ASSERT_TRUE(launcher->open_with(env_recorder.string(), "https://a.example/"));
  ASSERT_TRUE(launcher->spawn_detached(env_recorder, {}));
  EXPECT_THAT(recorded(3), ElementsAre("own=unset", "player=from outside", "own=unset", "player=from outside",
                                       "own=unset", "player=from outside"));
}

}  // namespace
}  // namespace dorvan::platform
