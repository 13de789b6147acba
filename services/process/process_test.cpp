/*
 * Tests process control without ending or starting a real process. The bundle tests write property
 * lists into a temporary folder and check which path restart_target picks. The command tests send
 * calls through the plugin to a recording app, then run relaunch_if_requested against a fake
 * launcher with the same restart_state, so both halves of a restart are covered.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/launcher_fake.h"
#include "services/process/process.h"
#include "shell/app_fake.h"
#include "tests/support/temp_folder.h"

namespace dorvan::services::process {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::ElementsAre;
using request = platform::fake_launcher::request;

// Puts the entry after another key with a string of its own, so a parser that took the first
// string in the text would fail. An empty entry gives a list without the executable key.
auto plist(std::string_view executable_entry) -> std::string {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key>
  <string>com.dazadozari.dorvanbuilder</string>
)" + std::string(executable_entry) +
         R"(
</dict>
</plist>
)";
}

TEST(bundle_executable, reads_the_key_and_refuses_names_that_leave_the_folder) {
  // The line break and indentation between key and string must be skipped.
  EXPECT_EQ(bundle_executable(plist("<key>CFBundleExecutable</key>\n  <string>dorvan-builder</string>")),
            "dorvan-builder");
  EXPECT_EQ(bundle_executable(plist("<key>CFBundleExecutable</key><string>Bricks &amp; Co</string>")), "Bricks & Co");
  EXPECT_EQ(bundle_executable(plist("")), std::nullopt);
  // The key is present, but the element after it is not a string.
  EXPECT_EQ(bundle_executable(plist("<key>CFBundleExecutable</key><true/>")), std::nullopt);
  EXPECT_EQ(bundle_executable(plist("<key>CFBundleExecutable</key><string></string>")), std::nullopt);
  EXPECT_EQ(bundle_executable(plist("<key>CFBundleExecutable</key><string>../../../bin/sh</string>")), std::nullopt);
  EXPECT_EQ(bundle_executable(plist("<key>CFBundleExecutable</key><string>..</string>")), std::nullopt);
}

// A fake bundle on disk: Vantoro.app/Contents/{Info.plist, MacOS/<exe>}.
class restart_target_test : public testing::Test {
 protected:
  // Creates the folders only. Each test writes Info.plist itself, which lets the first one begin
  // without it.
  void SetUp() override { fs::create_directories(m_dir / "Vantoro.app/Contents/MacOS"); }
  test_support::temp_folder m_folder{"restart"};
  // Declared after m_folder because its initializer reads that member's path.
  fs::path m_dir = m_folder.path;
};

TEST_F(restart_target_test, a_bundle_starts_the_program_its_info_plist_names) {
  const auto running = m_dir / "Vantoro.app/Contents/MacOS/old-name";
  // No Info.plist yet: the running executable.
  EXPECT_EQ(restart_target(running), running);
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // restart_target reads it. Opening it again further down replaces the old content.
  std::ofstream(m_dir / "Vantoro.app/Contents/Info.plist")
      << plist("<key>CFBundleExecutable</key><string>dorvan-builder</string>");
  EXPECT_EQ(restart_target(running), m_dir / "Vantoro.app/Contents/MacOS/dorvan-builder");
  std::ofstream(m_dir / "Vantoro.app/Contents/Info.plist") << plist("");
  EXPECT_EQ(restart_target(running), running);
}

TEST_F(restart_target_test, outside_a_bundle_the_running_executable_is_started) {
  std::ofstream(m_dir / "Vantoro.app/Contents/Info.plist")
      << plist("<key>CFBundleExecutable</key><string>dorvan-builder</string>");
  // Each path misses the layout in its own way: a plain folder, a file directly in "Contents", and
  // two "MacOS" folders whose parent is not "Contents". The valid Info.plist must not matter to
  // any of them.
  for (const auto& running : {m_dir / "dorvan-builder-6.1.4/dorvan-builder", m_dir / "Vantoro.app/Contents/x",
                              m_dir / "Vantoro.app/MacOS/x", m_dir / "Other/MacOS/x"}) {
    EXPECT_EQ(restart_target(running), running) << running;
  }
}

struct process_fixture : testing::Test {
  auto call(std::string command, json args) -> shell::answer {
    shell::answer out{shell::answer::kind::error, "<none>", {}};
    shell::invoke c{.command = std::move(command),
                    .args = std::move(args),
                    .invoke_key = {},
                    .origin = {"main", "main", "https://vantoro.app/"},
                    .reply = shell::responder([&out](shell::answer a) { out = std::move(a); })};
    EXPECT_TRUE(plugin->handle(app, c));
    return out;
  }
  // Comes before the plugin, which is built from it. Keeping a pointer here lets the tests hand
  // the same state to relaunch_if_requested.
  std::shared_ptr<restart_state> state = std::make_shared<restart_state>();
  std::unique_ptr<shell::plugin> plugin = make_plugin(state);
  shell::recording_app app;
  platform::fake_launcher launcher;
};

TEST_F(process_fixture, exit_asks_the_event_loop_to_end_with_the_code) {
  EXPECT_EQ(call("exit", {{"code", 3}}).text, "null");
  EXPECT_EQ(app.exit_code, 3);
  EXPECT_EQ(call("exit", {{"code", 0}}).text, "null");
  EXPECT_EQ(app.exit_code, 0);
  EXPECT_EQ(call("exit", {{"code", 255}}).text, "null");
  EXPECT_EQ(app.exit_code, 255);
  // Cleared so that the check after the loop proves no refused code reached the app.
  app.exit_code.reset();
  // Codes the system would cut to 8 bits (256 ends as a success) are refused.
  for (const long long code : {256LL, -1LL, 512LL, -2147483648LL, 2147483647LL}) {
    EXPECT_EQ(call("exit", {{"code", code}}).text, "invalid args `code` for command `exit`: invalid value: integer `" +
                                                       std::to_string(code) +
                                                       "`, expected an exit status from 0 to 255");
  }
  EXPECT_EQ(app.exit_code, std::nullopt);
  // One more than the largest 32-bit integer, so the conversion itself fails and the message names
  // i32 instead of the exit status range.
  EXPECT_EQ(call("exit", {{"code", 2147483648LL}}).text,
            "invalid args `code` for command `exit`: invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(call("exit", {{"code", "3"}}).text,
            "invalid args `code` for command `exit`: invalid type: string \"3\", expected i32");
  EXPECT_EQ(call("exit", json::object()).text,
            "invalid args `code` for command `exit`: command exit missing required key code");
  EXPECT_EQ(app.exit_code, std::nullopt);
  // A plain exit leaves the restart flag unset, so nothing may be launched.
  EXPECT_FALSE(relaunch_if_requested(launcher, *state, {}));
  EXPECT_TRUE(launcher.requests().empty());
}

TEST_F(process_fixture, restart_marks_ends_the_loop_and_relaunches_only_afterwards) {
  // Lies outside a bundle, so restart_target returns it unchanged and it can be compared literally
  // below.
  state->executable = fs::path("/opt/vantoro/dorvan-builder");
  EXPECT_EQ(call("restart", json::object()).text, "null");
  EXPECT_EQ(app.exit_code, 0);
  EXPECT_TRUE(launcher.requests().empty());  // nothing starts while the loop runs
  // Every argument that reads as a link stays behind; the others travel as
  // they were, in order.
  EXPECT_TRUE(
      relaunch_if_requested(launcher, *state,
                            {"vantoro://callback?code=1", "-x", "second one", "VANTORO://b/1", "https://vantoro.app/",
                             "mailto:a@b.example", "--crash-reports", "", "./relative/path", "/an/absolute/path"}));
  // Four of the ten arguments are links, whatever the case of their scheme. The six left include
  // the empty string, which must not be dropped.
  EXPECT_THAT(launcher.requests(),
              ElementsAre(request{"spawn",
                                  {"/opt/vantoro/dorvan-builder", "-x", "second one", "--crash-reports", "",
                                   "./relative/path", "/an/absolute/path"}}));
  // A start that fails, or an unknown executable, still lets the process end.
  launcher.fail_with("No such file or directory");
  // The flag is still set from the restart above, so the false result comes from the failing
  // launcher and not from a missing request.
  EXPECT_FALSE(relaunch_if_requested(launcher, *state, {}));
  state->executable = std::unexpected("unknown");
  EXPECT_FALSE(relaunch_if_requested(launcher, *state, {}));
}

}  // namespace
}  // namespace dorvan::services::process
