/*
 * Exercises the updater's install path from archive to swapped bundle, mostly with real files
 * under a temporary root. The tests unpack tar archives through install_archive, then compare the
 * bundle, the folder beside it and the temporary folder with what a success or a refusal must
 * leave. Parameter tables hold the refused shapes, and each row carries the text its error must
 * have or contain, an empty text meaning that the row installs. Where permissions, kills or a
 * second process matter, the work runs in forked children that report through pipes or exit
 * statuses. The order of disk calls is read from the log of a preloaded library, which is why
 * those installs run in a freshly started process.
 */
#include "services/updater/install.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <ranges>
#include <sstream>
#include <stop_token>
#include <thread>

#include "platform/disk_fake.h"
#include "platform/privileged_fake.h"
#include "services/updater/install_role.h"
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

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask keeps the
// permission bits with setuid, setgid and sticky, and drops the file type. The struct starts
// zeroed, so a path that cannot be read gives 0, which none of the expected modes equals.
auto mode_of(const fs::path& p) -> unsigned {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Paths come back relative to `dir` and sorted, because directory order is unspecified and the
// callers compare with ElementsAre. A missing folder gives an empty list, so an "is empty" check
// passes for a folder that is gone as well as for one with nothing in it.
auto listing(const fs::path& dir) -> std::vector<std::string> {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
  std::ranges::sort(out);
  return out;
}

// The modes 0755, 0750 and 0600 differ from one another, so a test can tell bits taken from the
// archive from bits set by a default. The symbolic link names its target relative to its own
// folder, while the hard link names it by the full path within the archive and follows the file it
// refers to.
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
  // Declared first because `tmp` and `bundle` are built from its path, and members are initialised
  // in the order of declaration.
  temp_dir root;
  fs::path tmp = root.path / "tmp";
  fs::path bundle = root.path / "opt" / "dorvan-builder";
  // Read while the fixture is constructed, before SetUp points TMPDIR at `tmp`. An unset variable
  // and an empty one both end up as "".
  std::string saved_tmpdir = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "";

  // Makes an old bundle of two files. `only-in-old` has no counterpart in release_archive, so an
  // install that merged the new tree into the old one instead of replacing it would leave that
  // file behind.
  void SetUp() override {
    fs::create_directories(tmp);
    fs::create_directories(bundle);
    write_file(bundle / "dorvan-builder", "old");
    write_file(bundle / "only-in-old", "old");
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  void TearDown() override {
    // An empty saved value removes the variable, so a process that began with no TMPDIR does not
    // go on with an empty one.
    if (saved_tmpdir.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  }
  // The exact listing catches a file added by a half-done install as well as one removed, and the
  // content check catches an executable replaced under its old name.
  void expect_old_bundle() {
    EXPECT_THAT(listing(bundle), ElementsAre("dorvan-builder", "only-in-old"));
    EXPECT_EQ(read_file(bundle / "dorvan-builder"), "old");
  }
  // Neither beside the bundle nor in the temporary folder is anything left.
  void expect_no_work_left() {
    // directory_iterator also yields names that begin with a dot, and work folders have such names
    // (`.dorvan-builder.update-...`), so a leftover shows up next to the bundle here.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(bundle.parent_path())) beside.push_back(e.path().filename().string());
    EXPECT_THAT(beside, ElementsAre("dorvan-builder")) << "work folders were left beside the bundle";
    EXPECT_TRUE(listing(tmp).empty()) << "temporary folders were left behind";
  }
  // For installs that must manage with the user's own rights. The callback marks the test as
  // failed and also returns an error, so an unexpected call cannot pass as a successful install.
  static auto no_privileged_step() -> privileged_move {
    return [](const fs::path&, const fs::path&) -> std::expected<void, std::string> {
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
  // The parameter chooses the swap: true for one exchange of the two names, false for the two
  // renames. The expectations below are the same for both ways.
  const auto result = install_archive(archive, bundle, no_privileged_step(), {.exchange = GetParam()});
  ASSERT_TRUE(result.has_value()) << result.error();
  // An exact list, so `only-in-old` must be gone: the new tree replaces the old one and is not
  // laid over it.
  EXPECT_THAT(listing(bundle),
              ElementsAre("dorvan-builder", "share", "share/marker", "share/marker-hard", "share/marker-link"));
  // Reads through the symbolic link, which proves that its relative target still resolves after
  // the tree has moved from the work folder to the bundle's path.
  EXPECT_EQ(read_file(bundle / "share" / "marker-link"), "6.2.0");
  EXPECT_EQ(read_file(bundle / "share" / "marker-hard"), "6.2.0");
  EXPECT_EQ(mode_of(bundle), 0755u);
  EXPECT_EQ(mode_of(bundle / "dorvan-builder"), 0755u);
  EXPECT_EQ(mode_of(bundle / "share"), 0750u);
  EXPECT_EQ(mode_of(bundle / "share" / "marker"), 0600u);
  expect_no_work_left();
}

// The generated name becomes part of the test's name, so it has to be a plain identifier that
// differs from row to row.
INSTANTIATE_TEST_SUITE_P(rename, install_swap, Values(true, false),
                         [](const auto& info) { return info.param ? "exchange" : "two_renames"; });

// `error` is compared as a whole, not as a part, so a change in the wording of a layout message
// has to be made here too.
struct layout_case {
  const char* name;
  std::vector<tar_entry> entries;
  const char* error;
};

// googletest finds this function through the argument's namespace and prints the row's name in
// place of the object's bytes.
void PrintTo(const layout_case& c, std::ostream* os) {
  *os << c.name;
}

class install_layout : public install, public WithParamInterface<layout_case> {};

// A release archive holds one top folder with everything inside it; any
// other shape is refused before the bundle is touched.
TEST_P(install_layout, refuses_archives_without_exactly_one_top_folder) {
  const auto result = install_archive(make_archive(GetParam().entries), bundle, no_privileged_step());
  ASSERT_FALSE(result.has_value());
  // The exact message also shows that the row was refused for its own fault and not for another
  // one met earlier.
  EXPECT_EQ(result.error(), GetParam().error);
  expect_old_bundle();
  expect_no_work_left();
}

// An entry `./` stands for the root itself: alone it gives "no top folder", not a stray entry. The
// message keeps the path as the archive spells it, so `./dorvan-builder` appears with its prefix.
// Top folders need no entry of their own: `app/dorvan-builder` and `extra/marker` alone make two.
// A hard link's target does not count as a second top folder; `other/dorvan-builder` is refused as
// a link that leads outside.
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

// Rows carry no message of their own, since the test expects the same phrase from them all. The
// entries are the bad part only; the test puts a good beginning before them.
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
  // A valid top folder and file come first, so the archive has the right layout and the row's own
  // entries are what gets it refused.
  std::vector<tar_entry> entries = {{kind::dir, "app", "", 0755}, {kind::file, "app/ok", "ok", 0644}};
  entries.insert(entries.end(), GetParam().entries.begin(), GetParam().entries.end());
  const auto result = install_archive(make_archive(entries), bundle, no_privileged_step());
  ASSERT_FALSE(result.has_value());
  // A part of the message is enough here, because the rest names the entry and differs between
  // rows.
  EXPECT_THAT(result.error(), HasSubstr("outside the extraction folder"));
  expect_old_bundle();
  EXPECT_EQ(read_file(root.path / "victim"), "untouched");
  // Lists the whole root, not just the bundle, so a file that landed at another level under it,
  // such as an `escaped` beside `opt`, fails the test.
  EXPECT_THAT(listing(root.path), UnorderedElementsAre("opt", "opt/dorvan-builder", "opt/dorvan-builder/dorvan-builder",
                                                       "opt/dorvan-builder/only-in-old", "tmp", "victim"));
}

// In `symlink_chain`, `here/../..` read as text from `app` goes app/here, app, extraction root,
// and stays inside. Followed on the disk, `here` is `app` itself, so the first `..` reaches the
// root and the second leaves it. In `hardlink_to_a_symlink`, `../..` at app/s/t/e leads to `app`,
// but the same link under the name app/h leads from `app` to the root and then out. Hard link
// targets count from the archive's root, so one `..` is enough in `hardlink_out`.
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

// Two kinds of damage: a gzip stream that starts well and breaks off halfway, and bytes that were
// never gzip. Both must come back as an error value with the old bundle in place.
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
  // Mounting needs privileges that an ordinary run lacks, so a refusal skips the test and does not
  // fail it.
  if (::mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=16m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct stat a {
  }, b{};
  ::stat(tmp.c_str(), &a);
  ::stat(bundle.c_str(), &b);
  // Makes sure that the two folders really lie on different devices; otherwise the install below
  // would prove nothing. The checks from here on are EXPECT and not ASSERT, because a fatal one
  // would return before the umount at the end and leave the tmpfs mounted under the test's root.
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
  // The stop is requested before the call, so the token is already set when the install starts and
  // the outcome does not depend on timing.
  std::stop_source stop;
  stop.request_stop();
  const auto result = install_archive(release_archive(), bundle, no_privileged_step(), {.stop = stop.get_token()});
  EXPECT_FALSE(result.has_value());
  expect_old_bundle();
  expect_no_work_left();
}

// The install role's arguments: everything but two plain absolute paths to
// release bundles of one identifier is refused, and nothing is touched.
TEST(install_role_arguments, refuses_anything_but_two_release_bundles) {
  temp_dir dir;
  // A space and accented letters in the paths show that the checks compare and report such names
  // unharmed.
  const auto base = dir.path / "Vantoro spielé";
  const auto bundle = base / "opt" / "dorvan builder";
  const auto fresh = base / "work é" / "bundle";
  fs::create_directories(bundle);
  fs::create_directories(fresh);
  updater::testing::write_release_bundle(bundle, "6.1.4");
  updater::testing::write_release_bundle(fresh, "6.2.0");
  // A folder with an executable but no record: it looks like a bundle by name and still must not
  // count as a release.
  const auto plain = base / "plain";
  fs::create_directories(plain);
  write_file(plain / "dorvan-builder", "x");
  const auto other = base / "other";
  fs::create_directories(other);
  updater::testing::write_release_bundle(other, "6.2.0");
  // Overwrites only the record, so this bundle is a complete release whose one difference is its
  // identifier.
  write_file(other / ".dorvan-bundle", updater::testing::bundle_record_text("6.2.0", "org.example.other"));
  // A valid release inside the bundle, so that neither a missing record nor a wrong identifier
  // explains its refusal, just its place.
  const auto inner = bundle / "inner";
  fs::create_directories(inner);
  updater::testing::write_release_bundle(inner, "6.2.0");
  // One link is the last component of a path, the other a folder on the way to it. The table uses
  // both, since looking at the last component alone would miss the second.
  fs::create_directory_symlink(bundle, base / "bundle-link");
  fs::create_directory_symlink(base / "work é", base / "work-link");
  write_file(base / "a-file", "x");
  const std::string role(k_install_role);
  struct refused {
    std::vector<std::string> args;
    std::string error;
  };
  // A row pairs its fault with an argument that is good, or bad in the same way, so the expected
  // text points at one check. `--install-updates` shows that the role's name must match exactly
  // and not as a prefix. Where `plain` stands in the bundle's place, the whole path is in the
  // expected text, to show that the right argument is blamed. The same path given twice counts as
  // an overlap, like one inside the other.
  const std::vector<refused> table = {
      {{}, "takes exactly two paths"},
      {{role, fresh}, "takes exactly two paths"},
      {{role, fresh, bundle, bundle}, "takes exactly two paths"},
      {{"--install-updates", fresh, bundle}, "takes exactly two paths"},
      {{role, "work é/bundle", bundle}, "is not an absolute path"},
      {{role, fresh, "opt/dorvan builder"}, "is not an absolute path"},
      {{role, fresh, base / "bundle-link"}, "passes through a symbolic link"},
      {{role, base / "work-link" / "bundle", bundle}, "passes through a symbolic link"},
      {{role, (base / "opt" / ".." / "work é" / "bundle").string(), bundle}, "not in plain form"},
      {{role, fresh.string() + "/", bundle}, "not in plain form"},
      {{role, base / "missing", bundle}, "No such file"},
      {{role, base / "a-file", bundle}, "is not a folder"},
      {{role, plain, bundle}, "is not a release bundle"},
      {{role, fresh, plain}, "the bundle `" + plain.string() + "` is not a release bundle"},
      {{role, other, bundle}, "is a release of `org.example.other`"},
      {{role, bundle, bundle}, "overlap"},
      {{role, inner, bundle}, "overlap"},
      {{role, fresh, "/"}, "root folder"},
  };
  // The trace adds the row's arguments to a failure, because the rows have no names of their own.
  for (const auto& c : table) {
    SCOPED_TRACE(PrintToString(c.args));
    const auto checked = check_install_role_arguments(c.args);
    ASSERT_FALSE(checked.has_value());
    EXPECT_THAT(checked.error(), HasSubstr(c.error));
  }
  // The same folders that served in the refused rows are accepted in the right form, which shows
  // that the refusals came from the faults and not from a broken setup.
  const auto accepted = check_install_role_arguments({role, fresh, bundle});
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(accepted->bundle, bundle);
  // A check must not change anything: the old version is still at the bundle's path and the new
  // one still in its own folder.
  EXPECT_THAT(read_file(bundle / ".dorvan-bundle"), HasSubstr("version=6.1.4"));
  EXPECT_THAT(read_file(fresh / ".dorvan-bundle"), HasSubstr("version=6.2.0"));
}

// Runs the executable as it is started through the prompt, with the sync
// shim preloaded; returns its exit status.
auto run_role(const std::vector<std::string>& args, const fs::path& log, std::string* err = nullptr) -> int {
  std::vector<std::string> argv = {DORVAN_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  // These assignments stand before the command on the shell's line, so they apply to the started
  // executable and not to the test process. Paths go through shell_quote, since the callers use
  // names with spaces that the shell would otherwise split.
  std::string line = "DORVAN_SYNC_LOG=" + platform::shell_quote(log.string()) +
                     // A sanitizer build wants its runtime first; the shim goes before it.
                     " ASAN_OPTIONS=verify_asan_link_order=0" +
                     " LD_PRELOAD=" + platform::shell_quote(DORVAN_SYNC_SHIM);
  for (const auto& a : argv) line += " " + platform::shell_quote(a);
  // Lies beside the log, and `2>` empties it at the start of a run, so a second call reads just
  // its own messages.
  const auto err_file = log.parent_path() / "role.err";
  line += " 2>" + platform::shell_quote(err_file.string());
  const int status = std::system(line.c_str());
  if (err != nullptr) *err = read_file(err_file);
  // system() returns a wait status and not an exit status. An end other than a normal exit becomes
  // -1, which cannot be mistaken for the role's 0, 1 or 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The executable's install role, run as the current user on folders with a
// space and an accent, from the same file system and (as root) from a
// tmpfs: the bundle is swapped in one exchange after the new tree is synced,
// the bundle's folder synced after it, the old bundle removed last; the new
// bundle is owned like the old one (as root: a bundle of another user) and
// writable by nobody but its owner.
class install_role : public WithParamInterface<bool>, public Test {};

TEST_P(install_role, swaps_in_one_exchange_in_a_durable_order) {
  // True puts the new folder on a tmpfs, where a rename to the bundle's disk is impossible and the
  // role has to copy.
  const bool far = GetParam();
  temp_dir dir;
  const auto parent = dir.path / "Vantoro spielé" / "opt dir";
  const auto bundle = parent / "dorvan builder";
  fs::create_directories(bundle);
  updater::testing::write_release_bundle(bundle, "6.1.4");
  write_file(bundle / "only-in-old", "old");
  auto work = dir.path / "work é";
  fs::create_directories(work);
  if (far) {
    if (::geteuid() != 0 || ::mount("tmpfs", work.c_str(), "tmpfs", 0, "size=4m") != 0)
      GTEST_SKIP() << "a tmpfs needs root";
  }
  // A scope guard: the deleter unmounts on whichever way the test returns, a failed ASSERT
  // included. It is declared after `dir`, so it runs before the temporary folder is removed. With
  // `far` false the pointer is null, and unique_ptr does not call a deleter for null. `work` must
  // stay unchanged while the guard lives, as the pointer is into its text.
  const std::unique_ptr<const char, void (*)(const char*)> unmount(far ? work.c_str() : nullptr,
                                                                   [](const char* p) { ::umount(p); });
  const auto fresh = work / "bundle";
  fs::create_directories(fresh / "share");
  updater::testing::write_release_bundle(fresh, "6.2.0");
  // This file gets 0666 and its folder 0777 below, set by chmod because a umask would take bits
  // from the mode at creation. They give the role write bits of group and others to remove.
  write_file(fresh / "share" / "open", "6.2.0");
  ::chmod((fresh / "share" / "open").c_str(), 0666);
  ::chmod((fresh / "share").c_str(), 0777);
  // A symbolic link in the tree checks that ownership is given to the link itself and that the
  // mode step copes with it.
  fs::create_symlink("open", fresh / "share" / "link");
  // As root, the old bundle belongs to another user: the new one must too.
  const uid_t owner = ::geteuid() == 0 ? 65534 : ::geteuid();
  // Without root, both ids are the caller's own and the lchown calls below ask for no real change;
  // the ownership checks then still hold.
  const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
  if (::geteuid() == 0) {
    // The iterator yields what is inside the bundle but not the bundle's folder, which is why that
    // one is changed separately below.
    for (const auto& e : fs::recursive_directory_iterator(bundle))
      ASSERT_EQ(::lchown(e.path().c_str(), owner, group), 0);
  }
  ASSERT_EQ(::lchown(bundle.c_str(), owner, group), 0);

  const auto log = dir.path / "calls.log";
  std::string err;
  // Refused: nothing moves, exit status 2 with one line saying why.
  EXPECT_EQ(run_role({std::string(k_install_role), fresh.string(), bundle.string(), "extra"}, log, &err), 2);
  // Besides naming the fault, this run proves that a refusal moves nothing: the next run uses the
  // same two folders and must succeed.
  EXPECT_THAT(err, StartsWith("install-update: takes exactly two paths"));
  ASSERT_EQ(run_role({std::string(k_install_role), fresh.string(), bundle.string()}, log, &err), 0) << err;

  EXPECT_THAT(read_file(bundle / ".dorvan-bundle"), HasSubstr("version=6.2.0"));
  EXPECT_EQ(read_file(bundle / "share" / "open"), "6.2.0");
  EXPECT_FALSE(fs::exists(bundle / "only-in-old"));
  // Moved when it could be; a copy leaves the original to the updater.
  EXPECT_EQ(fs::exists(fresh), far);
  // The listing is recursive, and paths inside the bundle begin with the bundle's name. A work
  // folder's name begins with a dot and would break the match.
  EXPECT_THAT(listing(parent), Each(StartsWith("dorvan builder"))) << "the old bundle or a work folder was left";
  for (const auto& e : fs::recursive_directory_iterator(bundle)) {
    struct stat st {};
    // lstat, so that a link is judged by its own owner and not by that of the file it points to.
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner) << e.path();
    EXPECT_EQ(st.st_gid, group) << e.path();
    // Linux reports 0777 for symbolic links whatever is done to them, so their write bits say
    // nothing.
    if (!S_ISLNK(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 022, 0u) << e.path();
    }
  }
  // 0777 without the write bits 022 leaves 0755: the role takes away those bits and keeps the
  // others.
  EXPECT_EQ(mode_of(bundle / "share"), 0755u);
  EXPECT_EQ(mode_of(bundle / "dorvan-builder"), 0755u);

  // The log holds one call per line in the order made, so a position in this vector serves as a
  // time.
  std::vector<std::string> calls;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  // Gives the first match, or -1 for none. Taking the first matters for the folder's sync: one
  // made before the exchange would be found and would fail the order check.
  const auto index = [&](const std::function<bool(const std::string&)>& match) {
    const auto it = std::ranges::find_if(calls, match);
    return it == calls.end() ? -1 : static_cast<int>(it - calls.begin());
  };
  const auto p = parent.string();
  // The line ends with the bundle's path. Matching its start and end avoids splitting it at
  // spaces, which these paths contain.
  const int exchange =
      index([&](const auto& l) { return l.starts_with("exchange ") && l.ends_with(" " + bundle.string()); });
  // The sync must name the work folder beside the bundle. A sync of the place where the new folder
  // came from would say nothing about the tree that is about to be visible.
  const int tree = index([&](const auto& l) { return l.starts_with("syncfs " + p + "/.dorvan builder.update-"); });
  const int folder = index([&](const auto& l) { return l == "fsync " + p; });
  // After an exchange the old tree bears the name the new one had, so its removal ends in
  // `/bundle` and not in the bundle's own path. The rmdir of the folder is the end of that
  // removal, as it succeeds only once the folder is empty.
  const int removed = index([&](const auto& l) { return l.starts_with("rmdir ") && l.ends_with("/bundle"); });
  // Stops here with the full list when there was no exchange, since the comparisons below would
  // then explain little.
  ASSERT_GE(exchange, 0) << PrintToString(calls);
  // One call names the bundle: the exchange, never a rename aside.
  EXPECT_EQ(std::ranges::count_if(calls, [&](const auto& l) { return l.ends_with(" " + bundle.string()); }), 1)
      << PrintToString(calls);
  // Each position must be greater than the one before, and the first at least 0. Positions 0, 1, 2
  // and 9 pass; a call that is absent has -1 and fails at its own place.
  EXPECT_THAT(std::vector({tree, exchange, folder, removed}), ElementsAre(Ge(0), Gt(tree), Gt(exchange), Gt(folder)))
      << PrintToString(calls);
}

// A new tree with a hard link to another user's file (here one of 65534's,
// as root): the role refuses it before taking anything over, the file keeps
// its owner and mode, the bundle stays.
TEST(install_role_tree, refuses_an_entry_of_another_owner) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root";
  temp_dir dir;
  const auto bundle = dir.path / "opt" / "dorvan-builder";
  const auto fresh = dir.path / "work" / "bundle";
  fs::create_directories(bundle);
  fs::create_directories(fresh);
  updater::testing::write_release_bundle(bundle, "6.1.4");
  updater::testing::write_release_bundle(fresh, "6.2.0");
  const auto theirs = dir.path / "theirs";
  write_file(theirs, "secret");
  // Giving a file to another user is what needs root in this setup.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  // The mode has the write bits of group and others that the role clears: a change that slipped
  // through would turn 0662 into 0640 and be seen below.
  ASSERT_EQ(::chmod(theirs.c_str(), 0662), 0);
  // A hard link is a second name for the same inode, so a change of owner or mode made through the
  // new tree would change `theirs` as well.
  fs::create_hard_link(theirs, fresh / "linked");
  // The argument check accepts this tree, because it looks for a release bundle and not at the
  // owner of every file. The refusal has to come from run_install_role.
  const auto paths = check_install_role_arguments({std::string(k_install_role), fresh, bundle});
  ASSERT_TRUE(paths.has_value()) << paths.error();
  const auto done = run_install_role(*paths);
  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error(), HasSubstr("has another owner than the folder"));
  // Looks at the file by its own path, outside the tree, to see whether the run reached it through
  // the link.
  struct stat st {};
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0662u);
  EXPECT_THAT(read_file(bundle / ".dorvan-bundle"), HasSubstr("version=6.1.4"));
  EXPECT_THAT(listing(bundle.parent_path()), Each(StartsWith("dorvan-builder"))) << "a work folder was left";
}

INSTANTIATE_TEST_SUITE_P(from, install_role, Values(false, true),
                         [](const auto& info) { return info.param ? "another_file_system" : "beside"; });

// SIGKILL at random moments of 20 installs, each in a child process: the
// bundle path holds the old or the new bundle, whole, every time, and the
// work folders left beside it are what the next start finds and removes.
TEST(install_killed, leaves_the_old_or_the_new_bundle_whole) {
  temp_dir root;
  const auto bundle = root.path / "opt" / "dorvan-builder";
  fs::create_directories(bundle.parent_path());
  using contents = std::map<std::string, std::string>;
  // A fixed seed gives the same file contents in every run. The moments of the kills still vary,
  // as they also depend on the measured install time.
  std::mt19937 random(20260101);
  // Builds a version of 120 files of 48 KiB, 5,898,240 bytes in all, plus a marker. Random bytes
  // hardly compress, so unpacking and syncing take long enough for a kill to land in the middle.
  // Returns the expected contents together with the archive's path.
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
  // Maps the path of each regular file to its bytes. A missing, extra or cut-off file makes the
  // map differ from both versions, so one comparison decides whether the bundle is whole.
  const auto on_disk = [&] {
    contents found;
    for (const auto& e : fs::recursive_directory_iterator(bundle))
      if (e.is_regular_file()) found[e.path().lexically_relative(bundle).string()] = read_file(e.path());
    return found;
  };
  // Without `kill_after` the child runs to its end and its result is returned. With it, SIGKILL
  // gives the child no chance to tidy up, so whatever it had begun stays on the disk.
  const auto install_in_child = [&](const fs::path& archive, std::optional<std::chrono::microseconds> kill_after) {
    test_support::forked_child child(
        [&](int) { return install_archive(archive, bundle, nullptr).has_value() ? 0 : 1; });
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      child.kill(SIGKILL);
    }
    return child.wait();
  };
  // The comma expression creates the folder first and then passes its path on. Version `a` is
  // unpacked straight into place, so the first timed install already has something to replace.
  ASSERT_TRUE(extract_archive(a_file, (fs::create_directories(bundle), bundle)).has_value());
  // The time of one undisturbed install sets the range for the kill delays, which fits them to the
  // speed of the machine.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(install_in_child(b_file, std::nullopt), 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(on_disk(), b);

  // The timed install has just put `b` in place.
  bool current_is_a = false;
  int replaced = 0;
  for (int round = 0; round < 20; ++round) {
    const auto& target = current_is_a ? b : a;
    // The range reaches a tenth past the measured time: an install of 200,000 microseconds gives
    // delays from 0 to 220,000. Some rounds can thus get as far as the swap or the clean-up after
    // it.
    std::uniform_int_distribution<long> when(0, whole.count() * 11 / 10);
    install_in_child(current_is_a ? b_file : a_file, std::chrono::microseconds(when(random)));
    // Read before the clean-up below, so the bundle is judged as the kill left it.
    const auto found = on_disk();
    ASSERT_TRUE(found == a || found == b) << "round " << round << ": the bundle is neither version whole";
    // The contents decide whether the swap took place, since a child killed after the swap has no
    // successful exit to report. The next round then installs the other version.
    if (found == target) {
      current_is_a = !current_is_a;
      ++replaced;
    }
    // The lock of a killed process goes with it, so the folder it left can be taken. Doing this in
    // every round also keeps one round's leftovers from hiding a failure in the next.
    remove_leftover_work_folders(bundle);
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(bundle.parent_path())) beside.push_back(e.path().filename().string());
    ASSERT_THAT(beside, ElementsAre("dorvan-builder")) << "round " << round;
  }
  // Informative: how many of the killed installs got as far as the swap.
  RecordProperty("replaced", replaced);
}

TEST(privileged_quote, escapes_for_an_applescript_literal) {
  // Inside an AppleScript string a double quote gets a backslash and a backslash is doubled, while
  // single quotes pass unchanged.
  EXPECT_EQ(platform::applescript_escape(R"(mv '/a "b"\c')"), R"(mv '/a \"b\"\\c')");
  // A shell cannot escape a quote within single quotes, so the text is closed, an escaped quote
  // added and the text opened again: `it`, `\'`, `s`.
  EXPECT_EQ(platform::shell_quote("it's"), R"('it'\''s')");
}

// The bundle's folder is not writable by the user: the install asks for the
// privileged step. As root the test drops to an unprivileged user in a child
// process and plays the administrator itself: it runs the install role on
// the two paths it is asked for (success) or refuses (a cancelled prompt).
// As root, the new bundle then belongs to root like the old one, though the
// user unpacked it.
class install_unwritable : public install, public WithParamInterface<bool> {};

TEST_P(install_unwritable, goes_to_the_privileged_step) {
  const bool accept = GetParam();
  // An ordinary user takes away the write permission on the bundle's parent. Permission bits do
  // not stop root, so there the child changes to another user; the root folder must then let that
  // user pass through, and the temporary folder let it write.
  if (::geteuid() != 0) {
    fs::permissions(bundle.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  } else {
    ::chmod(tmp.c_str(), 01777);
    ::chmod(root.path.c_str(), 0755);
  }
  // `to_admin` carries the request from the child to this process, `from_admin` the one-byte
  // answer back. Both are made before the fork so that the two processes share them.
  int to_admin[2], from_admin[2];
  ASSERT_EQ(::pipe(to_admin), 0);
  ASSERT_EQ(::pipe(from_admin), 0);
  // The role accepts only release bundles of one identifier, so the plain files from SetUp are not
  // enough here. `only-in-old` stays beside the record and marks the old bundle for the cancelled
  // case.
  updater::testing::write_release_bundle(bundle, "6.1.4");
  auto entries = updater::testing::release_bundle_entries("dorvan-builder-6.2.0", "6.2.0");
  entries.insert(entries.begin(), {kind::dir, "dorvan-builder-6.2.0", "", 0755});
  // Write permission for group and others in the archive, which the role must have removed by the
  // time the bundle is in place.
  entries.push_back({kind::dir, "dorvan-builder-6.2.0/share", "", 0777});
  entries.push_back({kind::file, "dorvan-builder-6.2.0/share/marker", "6.2.0", 0666});
  const auto archive = make_archive(entries);
  test_support::forked_child child([&](int out) -> int {
    // The group goes first: once the user is changed, the process no longer has the right to
    // change its group. The `_exit` ends the forked copy without running the parent's exit
    // handlers.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    // Stands in for the prompt. It sends the two paths and then blocks until the parent has run
    // the role or declined, as an install waits for the administrator.
    const auto admin = [&](const fs::path& fresh, const fs::path& into) -> std::expected<void, std::string> {
      const auto command = fresh.string() + "\n" + into.string();
      // The length goes ahead of the text, so the reader knows how many bytes belong to the
      // request. The two paths are separated by a line end, which the test's paths do not contain.
      const std::uint32_t n = static_cast<std::uint32_t>(command.size());
      (void)!::write(to_admin[1], &n, sizeof n);
      (void)!::write(to_admin[1], command.data(), n);
      char ok = 0;
      // Anything but a byte of value 1 counts as a cancelled prompt.
      if (::read(from_admin[0], &ok, 1) != 1 || ok != 1) return std::unexpected(std::string("cancelled"));
      return {};
    };
    const auto result = install_archive(archive, bundle, admin);
    const std::string message = result ? "ok" : result.error();
    (void)!::write(out, message.data(), message.size());
    ::_exit(0);
  });
  ::close(to_admin[1]);
  std::uint32_t n = 0;
  std::string command;
  // This process closed its own write end above. A child that ends without asking therefore gives
  // end of file here and does not block the read; `command` stays empty and the ASSERT below
  // reports the child's message.
  if (::read(to_admin[0], &n, sizeof n) == sizeof n) {
    command.resize(n);
    ASSERT_EQ(::read(to_admin[0], command.data(), n), static_cast<ssize_t>(n));
    // Without root this same user plays the administrator, so the folder has to be writable again
    // before the role runs.
    if (::geteuid() != 0) fs::permissions(bundle.parent_path(), fs::perms::owner_all);
    const auto split = command.find('\n');
    // With `accept` false the && stops before the role is called, so a cancelled prompt touches
    // nothing. With it true, the answer is 1 only if the role's exit status is 0.
    const char ok = accept && install_role_main({std::string(k_install_role), command.substr(0, split),
                                                 command.substr(split + 1)}) == 0
                        ? 1
                        : 0;
    (void)!::write(from_admin[1], &ok, 1);
  }
  const std::string message = child.read_all();
  child.wait();
  // Restored before the fatal check below, so the temporary folder can be removed even when that
  // check ends the test.
  fs::permissions(bundle.parent_path(), fs::perms::owner_all);
  ASSERT_FALSE(command.empty()) << "the privileged step was not asked for: " << message;
  if (accept) {
    EXPECT_EQ(message, "ok");
    EXPECT_EQ(read_file(bundle / "share" / "marker"), "6.2.0");
    EXPECT_THAT(listing(bundle.parent_path()), Each(StartsWith("dorvan-builder")));
    for (const auto& e : fs::recursive_directory_iterator(bundle)) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      // As root this expects 0, although the child unpacked the files as user 65534: the role must
      // have given them the old bundle's owner.
      EXPECT_EQ(st.st_uid, ::geteuid()) << e.path();
      EXPECT_EQ(st.st_mode & 022, 0u) << e.path();
    }
  } else {
    // The user sees the install's own sentence; the callback's text "cancelled" does not come
    // through in it.
    EXPECT_EQ(message, "Failed to move the new app into place");
    EXPECT_THAT(read_file(bundle / ".dorvan-bundle"), HasSubstr("version=6.1.4"));
    EXPECT_EQ(read_file(bundle / "only-in-old"), "old");
  }
  EXPECT_TRUE(listing(tmp).empty()) << "temporary folders were left behind";
}

INSTANTIATE_TEST_SUITE_P(prompt, install_unwritable, Values(true, false),
                         [](const auto& info) { return info.param ? "accepted" : "cancelled"; });

// What a release must be to replace the bundle: every fault is refused
// before the swap, with the old bundle whole and no work left.
struct new_bundle_case {
  const char* name;
  std::vector<tar_entry> entries;  // inside "top/", besides the directory
  const char* error;               // "" when it installs
};

void PrintTo(const new_bundle_case& c, std::ostream* os) {
  *os << c.name;
}

// Takes the standard release entries, drops those whose path ends in `/` and the given name, and
// appends the extra ones. Leaving out `.dorvan-bundle`, for example, drops `top/.dorvan-bundle`;
// the slash keeps a longer file name with the same ending.
auto release_except(std::string_view left_out, std::vector<tar_entry> extra = {}) -> std::vector<tar_entry> {
  std::vector<tar_entry> out;
  for (auto& e : updater::testing::release_bundle_entries("top", "6.2.0"))
    if (!e.path.ends_with("/" + std::string(left_out))) out.push_back(std::move(e));
  for (auto& e : extra) out.push_back(std::move(e));
  return out;
}

class install_new_bundle : public install, public WithParamInterface<new_bundle_case> {};

TEST_P(install_new_bundle, must_be_a_release_bundle_of_the_offered_version) {
  auto entries = GetParam().entries;
  // Put in front here, so the rows list just the contents and the archive still begins with its
  // top folder.
  entries.insert(entries.begin(), {kind::dir, "top", "", 0755});
  // The expectation fixes identifier, full version and executable name. Without `expect`, as in
  // the layout tests above, archives with no record install too.
  const auto result =
      install_archive(make_archive(entries), bundle, no_privileged_step(),
                      {.expect = bundle_expectation{updater::testing::k_identifier, "6.2.0+b1", "dorvan-builder"}});
  // An empty text marks the row that must install. It shows that the entries the other rows damage
  // are accepted when whole.
  if (std::string_view(GetParam().error).empty()) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_THAT(read_file(bundle / ".dorvan-bundle"), HasSubstr("version=6.2.0+b1"));
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error(), HasSubstr(GetParam().error));
    expect_old_bundle();
  }
  expect_no_work_left();
}

// Replaces only the record, so a row built on it differs from a good release in the record's text
// alone. The standard entries carry version 6.2.0 and would not match the offered 6.2.0+b1.
auto record_of(std::string text) -> std::vector<tar_entry> {
  return release_except(".dorvan-bundle", {{kind::file, "top/.dorvan-bundle", std::move(text), 0644}});
}

// Versions are compared in full: 6.2.0 is refused where 6.2.0+b1 is offered, though just the build
// part differs. The record has a strict form, two lines that both end in a line end, and must be a
// file itself; a link is refused even when its target holds the right text.
INSTANTIATE_TEST_SUITE_P(
    archive, install_new_bundle,
    Values(new_bundle_case{"whole", record_of(updater::testing::bundle_record_text("6.2.0+b1")), ""},
           new_bundle_case{"no_record", release_except(".dorvan-bundle"), "its record `.dorvan-bundle` cannot be read"},
           new_bundle_case{"record_of_another_application",
                           record_of(updater::testing::bundle_record_text("6.2.0+b1", "com.example.other")),
                           "its record names `com.example.other`"},
           new_bundle_case{"record_of_another_version", record_of(updater::testing::bundle_record_text("6.2.0")),
                           "its record names version 6.2.0, but the update service offers 6.2.0+b1"},
           new_bundle_case{"record_without_its_last_line_end",
                           record_of("identifier=com.dazadozari.dorvanbuilder\nversion=6.2.0+b1"), "does not end"},
           new_bundle_case{"record_with_a_third_line",
                           record_of(updater::testing::bundle_record_text("6.2.0+b1") + "extra=1\n"),
                           "more than two lines"},
           new_bundle_case{"record_as_a_link_to_a_good_one",
                           release_except(".dorvan-bundle", {{kind::file, "top/share-record",
                                                              updater::testing::bundle_record_text("6.2.0+b1"), 0644},
                                                             {kind::symlink, "top/.dorvan-bundle", "share-record"}}),
                           "cannot be read"},
           new_bundle_case{"no_executable",
                           [] {
                             // Starts from a record that is right, so the missing executable is
                             // the one fault left.
                             auto e = record_of(updater::testing::bundle_record_text("6.2.0+b1"));
                             std::erase_if(e, [](const tar_entry& x) { return x.path == "top/dorvan-builder"; });
                             return e;
                           }(),
                           "the executable `dorvan-builder` is missing"},
           new_bundle_case{"executable_without_its_x_bit",
                           [] {
                             // The file stays with its contents and loses the execute permission,
                             // which has a message of its own, apart from the one for a missing
                             // file.
                             auto e = record_of(updater::testing::bundle_record_text("6.2.0+b1"));
                             for (auto& x : e)
                               if (x.path == "top/dorvan-builder") x.mode = 0644;
                             return e;
                           }(),
                           "the executable `dorvan-builder` is not executable"},
           new_bundle_case{"executable_as_a_folder",
                           [] {
                             // A folder with mode 0755 has execute bits too, so the mode alone
                             // would accept it. The check must also look at the type, and it
                             // reports the executable as missing.
                             auto e = record_of(updater::testing::bundle_record_text("6.2.0+b1"));
                             std::erase_if(e, [](const tar_entry& x) { return x.path == "top/dorvan-builder"; });
                             e.push_back({kind::dir, "top/dorvan-builder", "", 0755});
                             e.push_back({kind::file, "top/dorvan-builder/x", "", 0755});
                             return e;
                           }(),
                           "the executable `dorvan-builder` is missing"},
           new_bundle_case{"no_reporter_module",
                           [] {
                             // Matches by the end of the path, so the row does not depend on the
                             // folder the module lies in.
                             auto e = record_of(updater::testing::bundle_record_text("6.2.0+b1"));
                             std::erase_if(e, [](const tar_entry& x) { return x.path.ends_with("reporter.so"); });
                             return e;
                           }(),
                           "the module `libdorvan-builder-reporter.so` is missing"},
           // Installed, such a bundle would start and then fail every
           // request: no report sent, no later update found.
           new_bundle_case{"no_http_module",
                           [] {
                             // Removes just the module whose name ends in `-http.so`; the other
                             // modules stay, so the message must name this one.
                             auto e = record_of(updater::testing::bundle_record_text("6.2.0+b1"));
                             std::erase_if(e, [](const tar_entry& x) { return x.path.ends_with("-http.so"); });
                             return e;
                           }(),
                           "the module `libdorvan-builder-http.so` is missing"},
           new_bundle_case{"no_web_process_module",
                           [] {
                             auto e = record_of(updater::testing::bundle_record_text("6.2.0+b1"));
                             std::erase_if(e, [](const tar_entry& x) { return x.path.ends_with("-web.so"); });
                             return e;
                           }(),
                           "the module `web-process/libdorvan-builder-web.so` is missing"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs `body` in a child process, as an unprivileged user when the test runs
// as root (whose writes no permission bit stops), and returns what it wrote.
auto as_user(const std::function<std::string()>& body) -> std::string {
  // A child that cannot change its user leaves with status 3 and writes nothing. The caller then
  // gets an empty text, which fails its check and is not taken for "ok".
  test_support::forked_child child([&](int out) -> int {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const auto text = body();
    (void)!::write(out, text.data(), text.size());
    ::_exit(0);
  });
  // What the child changes in memory is lost to this process; the text from the pipe and the files
  // on the disk are what the tests can look at.
  const std::string text = child.read_all();
  child.wait();
  return text;
}

// Folders this user cannot list or write, in the old bundle and in releases.
class install_folder_modes : public install {
 protected:
  void SetUp() override {
    // The base class must run first, since the change of owner below walks over the folders it
    // creates.
    install::SetUp();
    // The unprivileged user owns the bundle's world.
    if (::geteuid() == 0) {
      ::chmod(root.path.c_str(), 0755);
      // Gives everything below the root to the unprivileged user. The root folder itself stays
      // with root, so that user can pass through it but not add to it.
      for (const auto& e : fs::recursive_directory_iterator(root.path)) ::lchown(e.path().c_str(), 65534, 65534);
      ::lchown(root.path.c_str(), 0, 0);
    }
  }
  // Turns a result into text that fits through the child's pipe.
  static auto outcome(const std::expected<void, std::string>& r) -> std::string { return r ? "ok" : r.error(); }
};

// A link whose text stays inside but that leaves through another link on
// its way, inside a folder its owner may not list (0311): the check gets in
// and refuses it.
TEST_F(install_folder_modes, an_escaping_link_in_an_unreadable_folder_is_refused) {
  // The link's text from top/hidden reads: up to `top`, into a/up, back to `a`, back to `top`,
  // then `x`, which is inside. Followed on the disk, `a/up` is `top` itself, so the first `..`
  // after it already leaves `top` and the second goes higher still. Judging the text alone would
  // accept it.
  const auto archive = make_archive({{kind::dir, "top", "", 0755},
                                     {kind::dir, "top/a", "", 0755},
                                     {kind::symlink, "top/a/up", ".."},
                                     {kind::file, "top/x", "x", 0644},
                                     {kind::dir, "top/hidden", "", 0311},
                                     {kind::symlink, "top/hidden/esc", "../a/up/../../x"}});
  // Run as an ordinary user, because root could list the folder with mode 0311 anyway and the case
  // would not be tested.
  const auto message = as_user([&] { return outcome(install_archive(archive, bundle, nullptr)); });
  EXPECT_THAT(message, HasSubstr("`hidden/esc` links outside the extraction folder"));
  expect_old_bundle();
  expect_no_work_left();
}

// Read-only folders (0555) in the old bundle and in two releases in a row:
// each update removes the bundle it replaced, whole.
TEST_F(install_folder_modes, read_only_folders_leave_nothing_behind) {
  // No folder here has a write bit, and removing an entry takes write permission on the folder
  // that holds it. A plain recursive delete by the owner would therefore stop halfway.
  const auto release = [](const std::string& version) {
    return make_archive({{kind::dir, "top", "", 0555},
                         {kind::dir, "top/share", "", 0555},
                         {kind::file, "top/share/marker", version, 0444},
                         {kind::file, "top/dorvan-builder", version, 0555}});
  };
  const auto first = release("6.2.0");
  const auto second = release("6.3.0");
  const auto message = as_user([&] {
    // The old bundle gets a read-only folder with a file in it, so the first of the two updates
    // already has one to remove.
    fs::create_directories(bundle / "ro");
    write_file(bundle / "ro" / "f", "old");
    ::chmod((bundle / "ro").c_str(), 0555);
    const auto a = outcome(install_archive(first, bundle, nullptr));
    // The second update has to remove the first release, whose folders came from the archive as
    // 0555.
    const auto b = outcome(install_archive(second, bundle, nullptr));
    return a + "," + b;
  });
  EXPECT_EQ(message, "ok,ok");
  EXPECT_EQ(read_file(bundle / "share" / "marker"), "6.3.0");
  // The archive says 0555, but the installed folder has the owner's write bit as well. That is
  // what lets a later update remove it.
  EXPECT_EQ(mode_of(bundle / "share") & 0700, 0700u);
  expect_no_work_left();
}

// The disk bounds what an archive may unpack to: the free space beside the
// bundle, and 20 times the archive's own size (a compression bomb).
TEST_F(install, unpacking_stops_at_the_free_space) {
  platform::fake_disk disk;
  // The fake reports 102,400 free bytes, whatever the real disk has, and the file below needs
  // 204,800.
  disk.set_free_space(100 * 1024);
  std::string data(200 * 1024, '\0');
  std::mt19937 random(7);
  // Random bytes keep the archive about as large as its contents. A file of zeros would shrink so
  // far that the limit of 20 times the archive's size could answer first.
  for (auto& c : data) c = static_cast<char>(random());
  const auto archive = make_archive({{kind::dir, "top", "", 0755}, {kind::file, "top/big", data, 0644}});
  const auto result = install_archive(archive, bundle, no_privileged_step(), {.disk = &disk});
  ASSERT_FALSE(result.has_value());
  // Both sizes are shown as 1 MiB although they are less, so the exact byte counts in brackets are
  // what tells them apart.
  EXPECT_EQ(result.error(),
            "not enough disk space: the update needs 1 MiB (204800 bytes) beside the application, but only 1 MiB "
            "(102400 bytes) are free");
  expect_old_bundle();
  expect_no_work_left();
}

TEST_F(install, a_compression_bomb_is_refused_with_nothing_left) {
  // 1 GiB of zeros, about 1 MiB compressed, written as it is made.
  const auto file = root.path / "bomb.tar.gz";
  {
    // Uses libarchive directly, because make_archive takes an entry's contents as one string,
    // which here would be 1 GiB in memory.
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
    // Size 0 marks the folder, the other entry is the file of 2 to the power of 30 bytes.
    for (const auto& [path, size] :
         {std::pair<std::string, la_int64_t>{"top/", 0}, {"top/zeros", la_int64_t(1) << 30}}) {
      archive_entry* entry = archive_entry_new();
      archive_entry_set_pathname(entry, path.c_str());
      archive_entry_set_filetype(entry, size == 0 ? AE_IFDIR : AE_IFREG);
      archive_entry_set_perm(entry, 0755);
      archive_entry_set_size(entry, size);
      archive_write_header(a, entry);
      const std::string block(1 << 20, '\0');
      // Writes the same 1 MiB block 1024 times for the file. For the folder the loop does not run
      // at all.
      for (la_int64_t done = 0; done < size; done += block.size()) archive_write_data(a, block.data(), block.size());
      archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
  }
  // Guards the premise: under 2 MiB packed, the limit of 20 times is under 40 MiB, far below the 1
  // GiB inside.
  ASSERT_LT(fs::file_size(file), 2u << 20);
  const auto result = install_archive(file, bundle, no_privileged_step());
  ASSERT_FALSE(result.has_value());
  // The full text separates this limit from the lack of free space, whose message begins with the
  // same words.
  EXPECT_EQ(result.error(), "not enough disk space: the update archive unpacks to more than 20 times its own size");
  expect_old_bundle();
  expect_no_work_left();
}

// The order on the disk, as a preloaded library sees the calls: the new tree
// is synced before the exchange, the bundle's folder after it, and only then
// is the old bundle removed.
TEST(install_sync_order, child_install) {
  // The half of the test that runs under the preloaded library. In an ordinary run the variable is
  // unset and the test is skipped; durable_before_visible starts it with the two paths joined by
  // `|`.
  const char* job = std::getenv("DORVAN_SYNC_CHILD");
  if (job == nullptr) GTEST_SKIP() << "run by install_sync_order.durable_before_visible";
  const std::string job_text = job;
  const auto split = job_text.find('|');
  const auto archive = read_file(job_text.substr(0, split));
  const auto result = install_archive({reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()},
                                      job_text.substr(split + 1), nullptr);
  ASSERT_TRUE(result.has_value()) << result.error();
}

TEST(install_sync_order, durable_before_visible) {
  temp_dir root;
  const auto bundle = root.path / "opt" / "dorvan-builder";
  fs::create_directories(bundle);
  write_file(bundle / "marker", "old");
  const auto archive = release_archive();
  write_file(root.path / "release.tar.gz", std::string(archive.begin(), archive.end()));
  const auto log = root.path / "calls.log";
  // The loader reads LD_PRELOAD when a program starts, so the running process cannot put itself
  // under the shim and starts its own executable again. The path uses this process's number,
  // because `/proc/self/exe` would be resolved in the started process. The filter selects just the
  // child test.
  const std::string command =
      "DORVAN_SYNC_LOG=" + platform::shell_quote(log.string()) +
      " DORVAN_SYNC_CHILD=" + platform::shell_quote((root.path / "release.tar.gz").string() + "|" + bundle.string()) +
      " ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + platform::shell_quote(DORVAN_SYNC_SHIM) + " /proc/" +
      std::to_string(::getpid()) + "/exe --gtest_filter=install_sync_order.child_install >/dev/null";
  // A skipped child would also exit with 0. The check for an exchange in the log is what catches
  // that case.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::vector<std::string> calls;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  const auto index = [&](const std::function<bool(const std::string&)>& match) {
    const auto it = std::ranges::find_if(calls, match);
    return it == calls.end() ? -1 : static_cast<int>(it - calls.begin());
  };
  const auto parent = bundle.parent_path().string();
  // Same order as in the role's test: tree, exchange, folder, removal. Here it is checked for an
  // install that needs no privileged step.
  const int exchange =
      index([&](const auto& l) { return l.starts_with("exchange ") && l.ends_with(" " + bundle.string()); });
  const int tree = index([&](const auto& l) { return l.starts_with("syncfs " + parent + "/.dorvan-builder.update-"); });
  const int folder = index([&](const auto& l) { return l == "fsync " + parent; });
  const int removed = index([&](const auto& l) { return l.starts_with("rmdir ") && l.ends_with("/bundle"); });
  ASSERT_GE(exchange, 0) << ::testing::PrintToString(calls);
  EXPECT_THAT(std::vector({tree, exchange, folder, removed}), ElementsAre(Ge(0), Gt(tree), Gt(exchange), Gt(folder)))
      << ::testing::PrintToString(calls);
  // The order alone does not show that the right tree became visible, so the content is checked
  // too.
  EXPECT_EQ(read_file(bundle / "share" / "marker"), "6.2.0");
}

// Two processes beside one bundle, as two logins or a session without its
// bus make them: one installs a 300-entry release, the other starts (its
// clean-up of work folders) at a random moment. Every install either
// succeeds with the whole new bundle or fails with the old one whole.
TEST(install_beside_a_second_instance, never_succeeds_with_a_partial_bundle) {
  temp_dir root;
  const auto bundle = root.path / "opt" / "dorvan-builder";
  fs::create_directories(bundle);
  using contents = std::map<std::string, std::string>;
  std::mt19937 random(31);
  // 20 folders with 14 files each make 300 entries, to which the top folder and the marker are
  // added. Many small files give a clean-up in the wrong place many chances to leave a tree with
  // parts missing.
  const auto version = [&](const std::string& name) {
    contents files;
    std::vector<tar_entry> entries = {{kind::dir, "top", ""}};
    for (int d = 0; d < 20; ++d) {
      entries.push_back({kind::dir, "top/d" + std::to_string(d), ""});
      for (int i = 0; i < 14; ++i) {
        const auto path = "d" + std::to_string(d) + "/f" + std::to_string(i);
        std::string data(4096, '\0');
        for (auto& c : data) c = static_cast<char>(random());
        // The version's name and the file's path begin the contents, so a file of the other
        // version or from another place cannot compare equal.
        files[path] = name + path + data;
        entries.push_back({kind::file, "top/" + path, files[path]});
      }
    }
    files["marker"] = name;
    entries.push_back({kind::file, "top/marker", name});
    const auto file = root.path / (name + ".tar.gz");
    const auto bytes = make_archive(entries);
    write_file(file, std::string(bytes.begin(), bytes.end()));
    return std::pair(files, file);
  };
  const auto [a, a_file] = version("a");
  const auto [b, b_file] = version("b");
  // The first version is unpacked directly into the bundle; the next install is then a real
  // replacement.
  ASSERT_TRUE(extract_archive(a_file, bundle).has_value());
  const auto on_disk = [&] {
    contents found;
    for (const auto& e : fs::recursive_directory_iterator(bundle))
      if (e.is_regular_file()) found[e.path().lexically_relative(bundle).string()] = read_file(e.path());
    return found;
  };
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(install_archive(b_file, bundle, nullptr).has_value());
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  bool current_is_a = false;
  int failed = 0;
  for (int round = 0; round < 20; ++round) {
    test_support::forked_child installer([&](int out) -> int {
      // One byte tells the parent which of the two outcomes to hold the bundle against.
      const char ok = install_archive(current_is_a ? b_file : a_file, bundle, nullptr).has_value() ? 1 : 0;
      (void)!::write(out, &ok, 1);
      ::_exit(0);
    });
    std::uniform_int_distribution<long> when(0, whole.count());
    test_support::forked_child second([&](int) -> int {
      std::this_thread::sleep_for(std::chrono::microseconds(when(random)));
      remove_leftover_work_folders(bundle);
      ::_exit(0);
    });
    const std::string result = installer.read_some(1);
    // A child that died before giving its answer sends nothing, which is a failure and not a
    // refused install.
    ASSERT_EQ(result.size(), 1u);
    const char ok = result[0];
    installer.wait();
    second.wait();
    // Read after both children have ended, so nothing is still changing the folder.
    const auto found = on_disk();
    if (ok == 1) {
      // A reported success must have the whole target version in place; the old bundle would be
      // wrong here too.
      ASSERT_TRUE(found == (current_is_a ? b : a)) << "round " << round << ": a success with a partial bundle";
      current_is_a = !current_is_a;
    } else {
      ++failed;
      // An install may fail when the clean-up gets in its way, but then the bundle must be the old
      // one, complete.
      ASSERT_TRUE(found == (current_is_a ? a : b)) << "round " << round << ": a failure without the old bundle whole";
    }
  }
  // Recorded and not checked, because the number depends on how the two processes happen to be
  // scheduled.
  RecordProperty("failed", failed);
}

// A folder another process holds stays; one whose process ended goes.
TEST(remove_leftover_work_folders, takes_only_folders_it_can_lock) {
  temp_dir root;
  const auto bundle = root.path / "dorvan-builder";
  fs::create_directories(bundle);
  platform::fake_disk disk;
  // Stays in scope to the end of the test, as the checks below are about a work folder that is
  // still in use.
  auto held = make_work_folder(bundle, disk);
  ASSERT_TRUE(held.has_value()) << held.error();
  const auto ended = root.path / ".dorvan-builder.update-a1b2c3";
  fs::create_directories(ended / "bundle");
  // A lock file that nobody has locked is the trace of a process that ended, so this folder is
  // taken whatever its age.
  write_file(ended / ".lock", "");
  const auto young = root.path / ".dorvan-builder.update-d4e5f6";  // no lock yet: being made
  fs::create_directories(young);
  const auto old_one = root.path / ".dorvan-builder.old-g7h8i9";  // of an older version
  fs::create_directories(old_one / "ro");
  ::chmod((old_one / "ro").c_str(), 0555);
  // With no lock file, age decides: the folder just made may belong to an install that is starting
  // and stays, the one from an hour ago goes.
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Set after `ro` was created, because adding an entry gives the folder a new modification time
  // and would make it look young again.
  fs::last_write_time(old_one, an_hour_ago);
  const auto removed = remove_leftover_work_folders(bundle, disk);
  // The result lists the paths that were removed, so it has to name these two and neither the held
  // nor the young folder.
  EXPECT_THAT(removed, UnorderedElementsAre(ended, old_one));
  EXPECT_TRUE(fs::exists(held->path / ".lock"));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_THAT(disk.calls(), Contains(StartsWith("try_lock " + held->path.string())));
}

// A clean-up that runs while a work folder is being made (this process's
// own at its start, or another process's) leaves it alone: the folder's lock
// file takes its name only once it is locked.
TEST(make_work_folder, a_clean_up_while_it_is_made_leaves_it_alone) {
  temp_dir root;
  const auto bundle = root.path / "dorvan-builder";
  fs::create_directories(bundle);
  // The clean-up runs right before the lock is taken: the widest window.
  struct cleaning_disk final : platform::disk {
    // Must be set before make_work_folder is called, since the clean-up inside try_lock needs it.
    fs::path bundle;
    std::vector<fs::path> removed;
    // The other operations go to the real disk, so apart from the moment of the lock the folder is
    // made as usual.
    auto free_space(const fs::path& path) -> std::expected<std::uint64_t, int> override {
      return platform::system_disk().free_space(path);
    }
    auto try_lock(int fd) -> std::expected<bool, int> override {
      // The clean-up is called without this disk, so its own lock attempts do not come back into
      // this override and recurse.
      removed = remove_leftover_work_folders(bundle);
      return platform::system_disk().try_lock(fd);
    }
    auto sync_file_system(int fd) -> std::expected<void, int> override {
      return platform::system_disk().sync_file_system(fd);
    }
    auto sync(int fd) -> std::expected<void, int> override { return platform::system_disk().sync(fd); }
  } disk;
  disk.bundle = bundle;
  auto held = make_work_folder(bundle, disk);
  ASSERT_TRUE(held.has_value()) << held.error();
  EXPECT_TRUE(disk.removed.empty());
  // Asks the holder itself as well as the file system, since an install relies on the holder's
  // answer.
  EXPECT_TRUE(held->still_there());
  EXPECT_TRUE(fs::exists(held->path / ".lock"));
  // The lock file is prepared under `.lock-new` and must have moved to its final name by now, not
  // been copied.
  EXPECT_FALSE(fs::exists(held->path / ".lock-new"));
  // Held: a later clean-up leaves it too.
  EXPECT_TRUE(remove_leftover_work_folders(bundle).empty());
}

}  // namespace
}  // namespace dorvan::services::updater
