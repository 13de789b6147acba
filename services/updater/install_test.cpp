#include "services/updater/install.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <stop_token>
#include <thread>

#include "platform/privileged_fake.h"
#include "services/updater/test_support.h"

namespace dorvan::services::updater {
namespace {

using namespace ::testing;
using updater::testing::make_archive;
using updater::testing::read_file;
using updater::testing::tar_entry;
using updater::testing::temp_dir;
using updater::testing::write_file;
using kind = tar_entry::kind;
namespace fs = std::filesystem;

auto mode_of(const fs::path& p) -> unsigned {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

auto listing(const fs::path& dir) -> std::vector<std::string> {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
  std::ranges::sort(out);
  return out;
}

auto release_archive() -> std::vector<std::uint8_t> {
  return make_archive(
      {{kind::dir, "dorvan-builder-6.2.0", "", 0755},
       {kind::file, "dorvan-builder-6.2.0/dorvan-builder", "#!/bin/sh\necho 6.2.0\n", 0755},
       {kind::dir, "dorvan-builder-6.2.0/share", "", 0750},
       {kind::file, "dorvan-builder-6.2.0/share/marker", "6.2.0", 0600},
       {kind::symlink, "dorvan-builder-6.2.0/share/marker-link", "marker"},
       {kind::hardlink, "dorvan-builder-6.2.0/share/marker-hard", "dorvan-builder-6.2.0/share/marker"}});
}

// Each test gets its own temporary folder as the system's, so that leftovers
// of an install show.
class install : public Test {
 protected:
  temp_dir root;
  fs::path tmp = root.path / "tmp";
  fs::path bundle = root.path / "opt" / "dorvan-builder";
  std::string saved_tmpdir = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "";

  void SetUp() override {
    fs::create_directories(tmp);
    fs::create_directories(bundle);
    write_file(bundle / "dorvan-builder", "old");
    write_file(bundle / "only-in-old", "old");
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  }
  void expect_old_bundle() {
    EXPECT_THAT(listing(bundle), ElementsAre("dorvan-builder", "only-in-old"));
    EXPECT_EQ(read_file(bundle / "dorvan-builder"), "old");
  }
  // Neither beside the bundle nor in the temporary folder is anything left.
  void expect_no_work_left() {
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(bundle.parent_path())) beside.push_back(e.path().filename().string());
    EXPECT_THAT(beside, ElementsAre("dorvan-builder")) << "work folders were left beside the bundle";
    EXPECT_TRUE(listing(tmp).empty()) << "temporary folders were left behind";
  }
  static auto no_privileged_step() -> privileged_move {
    return [](const std::string&) -> std::expected<void, std::string> {
      ADD_FAILURE() << "the privileged step was not expected";
      return std::unexpected(std::string("unexpected"));
    };
  }
};

// With one exchange of names, and with two renames where the file system
// cannot exchange.
class install_swap : public install, public WithParamInterface<bool> {};

TEST_P(install_swap, a_good_archive_replaces_the_bundle_and_keeps_permission_bits) {
  const auto archive = release_archive();
  const auto result = install_archive(archive, bundle, no_privileged_step(), {.exchange = GetParam()});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_THAT(listing(bundle),
              ElementsAre("dorvan-builder", "share", "share/marker", "share/marker-hard", "share/marker-link"));
  EXPECT_EQ(read_file(bundle / "share" / "marker-link"), "6.2.0");
  EXPECT_EQ(read_file(bundle / "share" / "marker-hard"), "6.2.0");
  EXPECT_EQ(mode_of(bundle), 0755u);
  EXPECT_EQ(mode_of(bundle / "dorvan-builder"), 0755u);
  EXPECT_EQ(mode_of(bundle / "share"), 0750u);
  EXPECT_EQ(mode_of(bundle / "share" / "marker"), 0600u);
  expect_no_work_left();
}

INSTANTIATE_TEST_SUITE_P(rename, install_swap, Values(true, false),
                         [](const auto& info) { return info.param ? "exchange" : "two_renames"; });

struct layout_case {
  const char* name;
  std::vector<tar_entry> entries;
  const char* error;
};

void PrintTo(const layout_case& c, std::ostream* os) {
  *os << c.name;
}

class install_layout : public install, public WithParamInterface<layout_case> {};

// A release archive holds one top folder with everything inside it; any
// other shape is refused before the bundle is touched.
TEST_P(install_layout, refuses_archives_without_exactly_one_top_folder) {
  const auto result = install_archive(make_archive(GetParam().entries), bundle, no_privileged_step());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), GetParam().error);
  expect_old_bundle();
  expect_no_work_left();
}

INSTANTIATE_TEST_SUITE_P(
    archive, install_layout,
    Values(layout_case{"no_entries", {}, "the update archive has no entries"},
           layout_case{"only_the_root", {{kind::dir, "./", ""}}, "the update archive has no top folder"},
           layout_case{
               "only_an_empty_top_folder", {{kind::dir, "app", ""}}, "the update archive's top folder `app` is empty"},
           layout_case{"files_at_the_root",
                       {{kind::file, "dorvan-builder", "new"}, {kind::file, "marker", "6.2.0"}},
                       "the update archive has the entry `dorvan-builder` at its root; a release archive holds one "
                       "top folder with every entry inside it"},
           layout_case{"dot_slash_files_at_the_root",
                       {{kind::dir, "./", ""}, {kind::file, "./dorvan-builder", "new"}},
                       "the update archive has the entry `./dorvan-builder` at its root; a release archive holds "
                       "one top folder with every entry inside it"},
           layout_case{"file_beside_the_top_folder",
                       {{kind::dir, "app", ""}, {kind::file, "app/dorvan-builder", "new"}, {kind::file, "README", "x"}},
                       "the update archive has the entry `README` at its root; a release archive holds one top "
                       "folder with every entry inside it"},
           layout_case{"two_top_folders",
                       {{kind::file, "app/dorvan-builder", "new"}, {kind::file, "extra/marker", "6.2.0"}},
                       "the update archive has more than one top folder (`app` and `extra`); a release archive "
                       "holds exactly one"},
           layout_case{"hard_link_into_another_top_folder",
                       {{kind::file, "app/dorvan-builder", "new"}, {kind::hardlink, "app/h", "other/dorvan-builder"}},
                       "the archive entry `app/h` links outside the extraction folder"}),
    [](const auto& info) { return std::string(info.param.name); });

struct escape_case {
  const char* name;
  std::vector<tar_entry> entries;
};

// A failing row names itself.
void PrintTo(const escape_case& c, std::ostream* os) {
  *os << c.name;
}

class install_refuses : public install, public WithParamInterface<escape_case> {};

TEST_P(install_refuses, entries_that_leave_the_extraction_folder) {
  // A file beside the temporary folder that the archive aims at.
  write_file(root.path / "victim", "untouched");
  std::vector<tar_entry> entries = {{kind::dir, "app", "", 0755}, {kind::file, "app/ok", "ok", 0644}};
  entries.insert(entries.end(), GetParam().entries.begin(), GetParam().entries.end());
  const auto result = install_archive(make_archive(entries), bundle, no_privileged_step());
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), HasSubstr("outside the extraction folder"));
  expect_old_bundle();
  EXPECT_EQ(read_file(root.path / "victim"), "untouched");
  EXPECT_THAT(listing(root.path), UnorderedElementsAre("opt", "opt/dorvan-builder", "opt/dorvan-builder/dorvan-builder",
                                                       "opt/dorvan-builder/only-in-old", "tmp", "victim"));
}

INSTANTIATE_TEST_SUITE_P(archive, install_refuses,
                         Values(escape_case{"parent_component", {{kind::file, "app/../../escaped", "x"}}},
                                escape_case{"parent_after_first", {{kind::file, "app/sub/../../../escaped", "x"}}},
                                escape_case{"absolute", {{kind::file, "/tmp/escaped", "x"}}},
                                escape_case{"symlink_out", {{kind::symlink, "app/link", "../../victim"}}},
                                escape_case{"symlink_absolute", {{kind::symlink, "app/link", "/etc"}}},
                                escape_case{"symlink_then_write_through",
                                            {{kind::symlink, "app/link", "../.."},
                                             {kind::file, "app/link/victim", "overwritten"}}},
                                // Each link alone stays inside; together they lead out.
                                escape_case{"symlink_chain",
                                            {{kind::symlink, "app/here", "."},
                                             {kind::symlink, "app/up", "here/../.."},
                                             {kind::file, "app/up/victim", "overwritten"}}},
                                escape_case{"hardlink_out", {{kind::hardlink, "app/hard", "../victim"}}},
                                // The link is checked where the archive puts
                                // it; its hard link lies two levels higher.
                                escape_case{"hardlink_to_a_symlink",
                                            {{kind::dir, "app/s", ""},
                                             {kind::dir, "app/s/t", ""},
                                             {kind::symlink, "app/s/t/e", "../.."},
                                             {kind::hardlink, "app/h", "app/s/t/e"}}},
                                escape_case{"hardlink_absolute", {{kind::hardlink, "app/hard", "/etc/hostname"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(install, a_damaged_archive_fails_with_the_reader_message_and_leaves_the_bundle) {
  auto archive = release_archive();
  archive.resize(archive.size() / 2);
  EXPECT_FALSE(install_archive(archive, bundle, no_privileged_step()).has_value());
  const std::string junk = "not gzip at all";
  EXPECT_FALSE(
      install_archive({reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()}, bundle, no_privileged_step())
          .has_value());
  expect_old_bundle();
  EXPECT_TRUE(listing(tmp).empty());
}

// The common desktop: the temporary folder is a tmpfs, the bundle on the
// disk. The work happens beside the bundle, so no rename crosses them.
TEST_F(install, a_temporary_folder_on_another_file_system_changes_nothing) {
  if (::mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=16m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct stat a {
  }, b{};
  ::stat(tmp.c_str(), &a);
  ::stat(bundle.c_str(), &b);
  EXPECT_NE(a.st_dev, b.st_dev);
  const auto result = install_archive(release_archive(), bundle, no_privileged_step());
  EXPECT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_file(bundle / "share" / "marker"), "6.2.0");
  expect_no_work_left();
  ::umount(tmp.c_str());
}

// A stop request (the application quitting) before the swap leaves the old
// bundle and no work.
TEST_F(install, a_stop_request_before_the_swap_keeps_the_old_bundle) {
  std::stop_source stop;
  stop.request_stop();
  const auto result = install_archive(release_archive(), bundle, no_privileged_step(), {.stop = stop.get_token()});
  EXPECT_FALSE(result.has_value());
  expect_old_bundle();
  expect_no_work_left();
}

// The command of the privileged step run by sh with names that a shell would
// otherwise read: spaces, quotes, "$", backticks, newlines.
TEST(privileged_move_command, keeps_every_character_of_the_paths_literal) {
  temp_dir dir;
  const std::string odd = "new app 'quoted' $HOME `id` \"dq\" \\ back\nline;&|*";
  const auto parent = dir.path / ("Vantoro's $(touch pwned) `touch pwned2`\nfolder");
  const auto bundle = parent / odd;
  const auto extracted = dir.path / ("extract " + odd);
  fs::create_directories(bundle);
  fs::create_directories(extracted);
  write_file(bundle / "marker", "old");
  write_file(extracted / "marker", "new");
  platform::fake_privileged_runner sh(platform::fake_privileged_runner::outcome::run_unprivileged);
  ASSERT_TRUE(sh.run_as_admin(privileged_move_command(extracted, bundle)).has_value());
  EXPECT_EQ(read_file(bundle / "marker"), "new");
  EXPECT_FALSE(fs::exists(extracted));
  EXPECT_THAT(listing(parent), ElementsAre(odd, odd + "/marker")) << "the old bundle was not removed";
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir.path / "pwned"));

  // Nothing to move in: the old bundle goes back and the command fails.
  ASSERT_FALSE(sh.run_as_admin(privileged_move_command(dir.path / "missing", bundle)).has_value());
  EXPECT_EQ(read_file(bundle / "marker"), "new");
  EXPECT_THAT(listing(parent), ElementsAre(odd, odd + "/marker"));
}

// From the system's temporary folder on another file system, the new bundle
// is first moved beside the old one, whole; once it is in place, a removal
// of the old bundle that fails does not fail the command.
TEST(privileged_move_command, crosses_file_systems_and_ignores_a_failed_clean_up) {
  temp_dir dir;
  const auto bundle = dir.path / "opt" / "dorvan-builder";
  fs::create_directories(bundle / "locked");
  write_file(bundle / "marker", "old");
  write_file(bundle / "locked" / "file", "old");
  const auto far = dir.path / "far";
  fs::create_directories(far);
  const bool mounted = ::geteuid() == 0 && ::mount("tmpfs", far.c_str(), "tmpfs", 0, "size=4m") == 0;
  const auto extracted = far / "dorvan-update-abcdef";
  fs::create_directories(extracted);
  write_file(extracted / "marker", "new");
  // A file the clean-up cannot remove.
  const bool immutable =
      ::geteuid() == 0 && updater::testing::run({"chattr", "+i", (bundle / "locked" / "file").string()}) == 0;
  if (::geteuid() != 0) fs::permissions(bundle / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  platform::fake_privileged_runner sh(platform::fake_privileged_runner::outcome::run_unprivileged);
  const auto ran = sh.run_as_admin(privileged_move_command(extracted, bundle));
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(bundle.parent_path())) beside.push_back(e.path().filename().string());
  for (const auto& name : beside) {
    if (name.starts_with(".dorvan-builder.old-")) {
      const auto locked = bundle.parent_path() / name / "locked";
      if (immutable) updater::testing::run({"chattr", "-i", (locked / "file").string()});
      fs::permissions(locked, fs::perms::owner_all);
    }
  }
  if (mounted) ::umount(far.c_str());
  EXPECT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(read_file(bundle / "marker"), "new");
  EXPECT_FALSE(fs::exists(extracted));
  if (immutable || ::geteuid() != 0) {
    EXPECT_THAT(beside, UnorderedElementsAre("dorvan-builder", StartsWith(".dorvan-builder.old-")));
  }
}

// SIGKILL at random moments of 20 installs, each in a child process: the
// bundle path holds the old or the new bundle, whole, every time, and the
// work folders left beside it are what the next start finds and removes.
TEST(install_killed, leaves_the_old_or_the_new_bundle_whole) {
  temp_dir root;
  const auto bundle = root.path / "opt" / "dorvan-builder";
  fs::create_directories(bundle.parent_path());
  using contents = std::map<std::string, std::string>;
  std::mt19937 random(20260101);
  const auto make_version = [&](const std::string& name) {
    contents files;
    for (int i = 0; i < 120; ++i) {
      std::string data(48 * 1024, '\0');
      for (auto& c : data) c = static_cast<char>(random());
      files["lib/part-" + std::to_string(i)] = std::move(data);
    }
    files["marker"] = name;
    std::vector<tar_entry> entries = {{kind::dir, "top", ""}, {kind::dir, "top/lib", ""}};
    for (const auto& [path, data] : files) entries.push_back({kind::file, "top/" + path, data});
    const auto archive = make_archive(entries);
    const auto file = root.path / (name + ".tar.gz");
    write_file(file, std::string(archive.begin(), archive.end()));
    return std::pair(files, file);
  };
  const auto [a, a_file] = make_version("a");
  const auto [b, b_file] = make_version("b");
  const auto on_disk = [&] {
    contents found;
    for (const auto& e : fs::recursive_directory_iterator(bundle))
      if (e.is_regular_file()) found[e.path().lexically_relative(bundle).string()] = read_file(e.path());
    return found;
  };
  const auto install_in_child = [&](const fs::path& archive, std::optional<std::chrono::microseconds> kill_after) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(install_archive(archive, bundle, nullptr).has_value() ? 0 : 1);
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
  };
  ASSERT_TRUE(extract_archive(a_file, (fs::create_directories(bundle), bundle)).has_value());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(install_in_child(b_file, std::nullopt), 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(on_disk(), b);

  bool current_is_a = false;
  int replaced = 0;
  for (int round = 0; round < 20; ++round) {
    const auto& target = current_is_a ? b : a;
    std::uniform_int_distribution<long> when(0, whole.count() * 11 / 10);
    install_in_child(current_is_a ? b_file : a_file, std::chrono::microseconds(when(random)));
    const auto found = on_disk();
    ASSERT_TRUE(found == a || found == b) << "round " << round << ": the bundle is neither version whole";
    if (found == target) {
      current_is_a = !current_is_a;
      ++replaced;
    }
    for (const auto& leftover : leftover_work_folders(bundle)) fs::remove_all(leftover);
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(bundle.parent_path())) beside.push_back(e.path().filename().string());
    ASSERT_THAT(beside, ElementsAre("dorvan-builder")) << "round " << round;
  }
  // Informative: how many of the killed installs got as far as the swap.
  RecordProperty("replaced", replaced);
}

TEST(privileged_move_command, escapes_for_an_applescript_literal) {
  EXPECT_EQ(platform::applescript_escape(R"(mv '/a "b"\c')"), R"(mv '/a \"b\"\\c')");
  EXPECT_EQ(platform::shell_quote("it's"), R"('it'\''s')");
}

// The bundle's folder is not writable by the user: the install asks for the
// privileged step. As root the test drops to an unprivileged user in a child
// process and plays the administrator itself: it runs the requested command
// with sh (success) or refuses it (a cancelled prompt).
class install_unwritable : public install, public WithParamInterface<bool> {};

TEST_P(install_unwritable, goes_to_the_privileged_step) {
  const bool accept = GetParam();
  if (::geteuid() != 0) {
    fs::permissions(bundle.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  } else {
    ::chmod(tmp.c_str(), 01777);
    ::chmod(root.path.c_str(), 0755);
  }
  int to_admin[2], from_admin[2], result_pipe[2];
  ASSERT_EQ(::pipe(to_admin), 0);
  ASSERT_EQ(::pipe(from_admin), 0);
  ASSERT_EQ(::pipe(result_pipe), 0);
  const auto archive = release_archive();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const auto admin = [&](const std::string& command) -> std::expected<void, std::string> {
      const std::uint32_t n = static_cast<std::uint32_t>(command.size());
      (void)!::write(to_admin[1], &n, sizeof n);
      (void)!::write(to_admin[1], command.data(), n);
      char ok = 0;
      if (::read(from_admin[0], &ok, 1) != 1 || ok != 1) return std::unexpected(std::string("cancelled"));
      return {};
    };
    const auto result = install_archive(archive, bundle, admin);
    const std::string message = result ? "ok" : result.error();
    (void)!::write(result_pipe[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(to_admin[1]);
  ::close(result_pipe[1]);
  std::uint32_t n = 0;
  std::string command;
  if (::read(to_admin[0], &n, sizeof n) == sizeof n) {
    command.resize(n);
    ASSERT_EQ(::read(to_admin[0], command.data(), n), static_cast<ssize_t>(n));
    if (::geteuid() != 0) fs::permissions(bundle.parent_path(), fs::perms::owner_all);
    platform::fake_privileged_runner runner(accept ? platform::fake_privileged_runner::outcome::run_unprivileged
                                                   : platform::fake_privileged_runner::outcome::cancel);
    const char ok = runner.run_as_admin(command).has_value() ? 1 : 0;
    (void)!::write(from_admin[1], &ok, 1);
  }
  std::string message;
  char buf[512];
  for (ssize_t r; (r = ::read(result_pipe[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<std::size_t>(r));
  int status = 0;
  ::waitpid(child, &status, 0);
  fs::permissions(bundle.parent_path(), fs::perms::owner_all);
  ASSERT_FALSE(command.empty()) << "the privileged step was not asked for: " << message;
  if (accept) {
    EXPECT_EQ(message, "ok");
    EXPECT_EQ(read_file(bundle / "share" / "marker"), "6.2.0");
    EXPECT_THAT(listing(bundle.parent_path()), Not(Contains(HasSubstr(".old-"))));
  } else {
    EXPECT_EQ(message, "Failed to move the new app into place");
    expect_old_bundle();
  }
  EXPECT_TRUE(listing(tmp).empty()) << "temporary folders were left behind";
}

INSTANTIATE_TEST_SUITE_P(prompt, install_unwritable, Values(true, false),
                         [](const auto& info) { return info.param ? "accepted" : "cancelled"; });

}  // namespace
}  // namespace dorvan::services::updater
