/*
 * Replaces an installed bundle by an unpacked folder in a separate process, started with a command
 * line that install_role_command builds and is_install_role recognises. install_role_main first
 * has the two paths checked, which changes nothing on the disk, and only then runs the swap.
 * run_install_role moves the new folder into a work folder beside the bundle, gives the whole tree
 * the bundle's owner and hands it to swap_durably. Errors travel up as text and end as one line on
 * stderr with an exit status.
 */
#include "services/updater/install_role.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/os_error.h"
#include "services/updater/bundle.h"
#include "services/updater/install.h"

namespace dorvan::services::updater {
namespace {

namespace fs = std::filesystem;

using platform::os_error;

// Accepts a path only when realpath gives back the very same text, so `/opt/app/` and
// `/opt/x/../app` are refused as well as paths through a link. The later comparisons of paths as
// plain text rely on this form.
auto checked_folder(const std::string& text, std::string_view what) -> std::expected<fs::path, std::string> {
  const auto named = std::string(what) + " `" + text + "`";
  if (text.empty() || text.front() != '/') return std::unexpected(named + " is not an absolute path");
  std::unique_ptr<char, decltype(&::free)> real(::realpath(text.c_str(), nullptr), &::free);
  if (!real) return std::unexpected(named + ": " + os_error(errno));
  if (text != real.get())
    return std::unexpected(named + " passes through a symbolic link or is not in plain form (it resolves to `" +
                           real.get() + "`)");
  struct stat st {};
  if (::lstat(text.c_str(), &st) != 0) return std::unexpected(named + ": " + os_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(named + " is not a folder");
  if (text == "/") return std::unexpected(named + " is the root folder");
  return fs::path(text);
}

// The added slash keeps `/opt/app2` from counting as inside `/opt/app`. A folder is not inside
// itself, so the caller tests for equality separately.
auto inside(const fs::path& folder, const fs::path& path) -> bool {
  const auto f = folder.string() + "/";
  return path.string().starts_with(f);
}

// Gives the entry `p` (described by `st`) the owner `uid`/`gid` and takes
// write permission from group and others (and, with the owner's change, the
// set-user and set-group bits). Neither call follows a link.
auto take_over(const fs::path& p, const struct stat& st, uid_t uid, gid_t gid) -> std::expected<void, std::string> {
  // The owner changes before the mode, so that the former owner can no longer set the mode back. A
  // link stops after this step, as only its owner matters.
  if (::lchown(p.c_str(), uid, gid) != 0) return std::unexpected("`" + p.string() + "`: " + os_error(errno));
  if (S_ISLNK(st.st_mode)) return {};
  // Computed from the mode read before the owner changed: 02775 becomes 0755. The sticky bit
  // stays.
  const mode_t mode = st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID | S_IWGRP | S_IWOTH);
  if (::fchmodat(AT_FDCWD, p.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected("`" + p.string() + "`: " + os_error(errno));
  return {};
}

// Every entry of the tree at `top` has the owner of `top`; then each gets
// `uid`/`gid` and loses write permission for group and others. Folders go
// first, each before it is listed, so that once taken no entry can be added
// or swapped in below it by the tree's former owner (who may still hold an
// open folder of it); then the other entries, listed afresh.
auto take_over_tree(const fs::path& top, uid_t uid, gid_t gid) -> std::expected<void, std::string> {
  struct stat top_st {};
  if (::lstat(top.c_str(), &top_st) != 0 || !S_ISDIR(top_st.st_mode))
    return std::unexpected("the new folder is not a folder");
  // Saved before the top folder is taken over, since every entry below is compared with the owner
  // it had until then.
  const uid_t former = top_st.st_uid;
  const auto foreign = [&](const fs::path& p) {
    return std::unexpected("the entry `" + p.string() + "` of the new folder has another owner than the folder");
  };
  if (auto taken = take_over(top, top_st, uid, gid); !taken) return taken;
  std::error_code ec;
  // The iterator lists a folder only when it is incremented past it, so the body has already taken
  // the folder over by then. It does not descend into links to folders.
  for (fs::recursive_directory_iterator it(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(os_error(errno));
    if (!S_ISDIR(st.st_mode)) continue;
    if (st.st_uid != former) return foreign(it->path());
    if (auto taken = take_over(it->path(), st, uid, gid); !taken) return taken;
  }
  // An error ends the loop just as the last entry does, so without this test a tree read only in
  // part would pass as complete.
  if (ec) return std::unexpected("the new folder cannot be read: " + os_error(ec.value()));
  for (fs::recursive_directory_iterator it(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(os_error(errno));
    if (S_ISDIR(st.st_mode)) continue;
    // Changing the owner acts on the file, not on its name: a hard link to another user's file
    // would hand that file over, hence the refusal.
    if (st.st_uid != former) return foreign(it->path());
    // Sockets, pipes and devices end the install here.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
      return std::unexpected("the entry `" + it->path().string() +
                             "` of the new folder is neither a file, a folder nor a link");
    if (auto taken = take_over(it->path(), st, uid, gid); !taken) return taken;
  }
  if (ec) return std::unexpected("the new folder cannot be read: " + os_error(ec.value()));
  return {};
}

}  // namespace

// After the program's own name, the order is the one that check_install_role_arguments expects:
// role, new folder, bundle.
auto install_role_command(const fs::path& executable, const fs::path& fresh, const fs::path& bundle)
    -> std::vector<std::string> {
  return {executable.string(), std::string(k_install_role), fresh.string(), bundle.string()};
}

auto is_install_role(const std::vector<std::string>& arguments) -> bool {
  return !arguments.empty() && arguments.front() == k_install_role;
}

// Both folders must carry a readable bundle record and the same identifier. The versions are not
// compared, so an older release is accepted too.
auto check_install_role_arguments(const std::vector<std::string>& arguments)
    -> std::expected<install_role_paths, std::string> {
  if (arguments.size() != 3 || arguments[0] != k_install_role)
    return std::unexpected("takes exactly two paths: the new folder and the bundle it replaces");
  auto fresh = checked_folder(arguments[1], "the new folder");
  if (!fresh) return std::unexpected(fresh.error());
  auto bundle = checked_folder(arguments[2], "the bundle");
  if (!bundle) return std::unexpected(bundle.error());
  // With one folder inside the other, such as `/opt/app` and `/opt/app/new`, moving one would
  // carry the other along.
  if (*fresh == *bundle || inside(*fresh, *bundle) || inside(*bundle, *fresh))
    return std::unexpected(std::string("the new folder and the bundle overlap"));
  auto old_record = read_bundle_record(*bundle);
  if (!old_record)
    return std::unexpected("the bundle `" + bundle->string() + "` is not a release bundle: " + old_record.error());
  auto new_record = read_bundle_record(*fresh);
  if (!new_record)
    return std::unexpected("the new folder `" + fresh->string() + "` is not a release bundle: " + new_record.error());
  if (new_record->identifier != old_record->identifier)
    return std::unexpected("the new folder is a release of `" + new_record->identifier + "`, the bundle of `" +
                           old_record->identifier + "`");
  return install_role_paths{std::move(*fresh), std::move(*bundle)};
}

auto run_install_role(const install_role_paths& paths, platform::disk& disk) -> std::expected<void, std::string> {
  // Read before the swap, while the path still names the old bundle; the new tree gets this owner
  // and group.
  struct stat owner {};
  if (::lstat(paths.bundle.c_str(), &owner) != 0) return std::unexpected(os_error(errno));
  auto work = make_work_folder(paths.bundle, disk);
  if (!work) return std::unexpected(work.error());
  // Once the new folder has been moved into the work folder, a failure removes it too, so the
  // caller cannot try again with the same folder.
  const auto fail = [&](std::string message) -> std::expected<void, std::string> {
    (void)remove_tree(work->path);
    return std::unexpected(std::move(message));
  };
  // There is no further step to fall back to here, unlike in install, so a work folder in the
  // temporary folder is a failure.
  if (!work->beside) return fail("the bundle's folder refuses new entries");
  // Beside the bundle, in a folder only this process writes to, before
  // anything is checked: what is checked is what is swapped.
  const auto staged = work->path / "bundle";
  if (::renameat(AT_FDCWD, paths.fresh.c_str(), work->fd(), "bundle") != 0) {
    // A rename cannot cross file systems, and the temporary folder is often on another one; only
    // then is the tree copied, with links copied as links. The original stays for the caller to
    // remove.
    if (errno != EXDEV) return fail("the new folder cannot be moved beside the bundle: " + os_error(errno));
    std::error_code ec;
    fs::copy(paths.fresh, staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return fail("the new folder cannot be copied beside the bundle: " + os_error(ec.value()));
  }
  // Opened after the folder is in place, so that swap_durably can check that the name still means
  // this folder.
  const int fresh_fd = ::openat(work->fd(), "bundle", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fresh_fd < 0) return fail(os_error(errno));
  const std::unique_ptr<int, void (*)(int*)> closer(new int(fresh_fd), [](int* fd) {
    ::close(*fd);
    delete fd;
  });
  if (auto record = read_bundle_record(staged); !record)
    return fail("the new folder is not a release bundle: " + record.error());
  // Done before the swap, so the bundle's path does not show a tree that still belongs to the
  // former owner.
  if (auto taken = take_over_tree(staged, owner.st_uid, owner.st_gid); !taken) return fail(taken.error());
  auto swapped = swap_durably(*work, fresh_fd, paths.bundle, true, false, disk);
  if (!swapped) return fail(swapped.error().message);
  return {};
}

// Exit status 2 means that the arguments were refused and nothing was changed, 1 that the install
// itself failed, and 0 that the bundle was replaced.
auto install_role_main(const std::vector<std::string>& arguments) -> int {
  const auto report = [](const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", std::string(k_install_role.substr(2)).c_str(), message.c_str());
    std::fflush(stderr);
  };
  auto paths = check_install_role_arguments(arguments);
  if (!paths) {
    report(paths.error());
    return 2;
  }
  if (auto done = run_install_role(*paths); !done) {
    report(done.error());
    return 1;
  }
  return 0;
}

}  // namespace dorvan::services::updater
