#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/os_error.h"
#include "services/updater/install.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

// The work folders of an update and the swap that ends it. Apart from the
// unpacking, so that the executable's install role carries no archive code.

namespace dorvan::services::updater {
namespace {

namespace fs = std::filesystem;

using platform::os_error;

auto is_permission_error(int e) -> bool {
  return e == EACCES || e == EPERM;
}

// Hidden names beside the bundle: ".<name>.<kind>-<random>".
auto hidden_prefix(const fs::path& bundle, std::string_view kind) -> std::string {
  return "." + bundle.filename().string() + "." + std::string(kind) + "-";
}
constexpr std::string_view k_work_kinds[] = {"update", "old", "new"};

auto make_dir(const fs::path& templ_prefix) -> std::expected<fs::path, int> {
  std::string templ = templ_prefix.string() + "XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(errno);
  return fs::path(templ);
}

void remove_quietly(const fs::path& p) {
  (void)remove_tree(p);
}

// Removes the entry `name` of the folder `parent` and, for a folder,
// everything in it, giving the owner rwx on each folder first. 0 or errno.
auto remove_at(int parent, const char* name) -> int {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT ? 0 : errno;
  // Another owner's folder stays as it is: the removal then fails below.
  if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, 0);
  int first_error = 0;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
    } else {
      std::vector<std::string> names;
      while (const dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      for (const auto& n : names)
        if (const int e = remove_at(::dirfd(dir), n.c_str()); e != 0 && first_error == 0) first_error = e;
      ::closedir(dir);
    }
  }
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return first_error != 0 ? first_error : errno;
  return 0;
}

// Puts the folder "bundle" of the work folder `work` in place of `bundle`.
// Afterwards "bundle" or "old" in `work` holds the old bundle (returned);
// on failure (an errno) the bundle is as it was.
auto swap_in(const work_folder& work, const fs::path& bundle, bool exchange) -> std::expected<const char*, int> {
  if (exchange) {
    if (::renameat2(work.fd(), "bundle", AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) return "bundle";
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return std::unexpected(errno);
  }
  // Without the exchange: the old bundle goes into the work folder (held,
  // so no clean-up takes it), then the new one takes its name.
  if (::renameat(AT_FDCWD, bundle.c_str(), work.fd(), "old") != 0) return std::unexpected(errno);
  if (::renameat(work.fd(), "bundle", AT_FDCWD, bundle.c_str()) != 0) {
    const int e = errno;
    ::renameat(work.fd(), "old", AT_FDCWD, bundle.c_str());
    return std::unexpected(e);
  }
  return "old";
}

auto sync_folder(platform::disk& disk, const fs::path& folder) -> std::expected<void, int> {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  auto done = disk.sync(fd);
  ::close(fd);
  return done;
}

auto same_file(int fd, const fs::path& path) -> bool {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino && held.st_nlink > 0;
}

auto vanished() -> std::string {
  return "the update's work folder was removed or replaced while the update was using it";
}

}  // namespace

auto swap_durably(const work_folder& work, int fresh_fd, const fs::path& bundle, bool exchange, bool keep_old,
                  platform::disk& disk) -> std::expected<void, swap_failure> {
  // Durable before visible: the new tree is on the disk before its name is.
  if (auto synced = disk.sync_file_system(fresh_fd); !synced)
    return std::unexpected(swap_failure{synced.error(), os_error(synced.error())});
  if (!work.still_there() || !same_file(fresh_fd, work.path / "bundle"))
    return std::unexpected(swap_failure{0, vanished()});
  auto old = swap_in(work, bundle, exchange);
  if (!old) return std::unexpected(swap_failure{old.error(), os_error(old.error())});
  // Both names are on the disk before the old bundle goes.
  (void)sync_folder(disk, bundle.parent_path());
  (void)disk.sync(work.fd());
  if (!keep_old) remove_quietly(work.path);
  return {};
}

work_folder::work_folder(work_folder&& other) noexcept
    : path(std::move(other.path)), beside(other.beside), m_fd(other.m_fd), m_lock(other.m_lock) {
  other.m_fd = -1;
  other.m_lock = -1;
}

work_folder& work_folder::operator=(work_folder&& other) noexcept {
  if (this != &other) {
    release();
    path = std::move(other.path);
    beside = other.beside;
    m_fd = std::exchange(other.m_fd, -1);
    m_lock = std::exchange(other.m_lock, -1);
  }
  return *this;
}

work_folder::~work_folder() {
  release();
}

void work_folder::release() {
  if (m_lock >= 0) ::close(m_lock);
  if (m_fd >= 0) ::close(m_fd);
  m_lock = m_fd = -1;
}

auto work_folder::adopt(fs::path path, bool beside, int fd, int lock) -> work_folder {
  work_folder w;
  w.path = std::move(path);
  w.beside = beside;
  w.m_fd = fd;
  w.m_lock = lock;
  return w;
}

auto work_folder::still_there() const -> bool {
  return m_fd >= 0 && same_file(m_fd, path);
}

auto make_work_folder(const fs::path& bundle, platform::disk& disk) -> std::expected<work_folder, std::string> {
  auto made = make_dir(bundle.parent_path() / hidden_prefix(bundle, "update"));
  bool beside = true;
  if (!made) {
    if (!is_permission_error(made.error())) return std::unexpected(os_error(made.error()));
    std::error_code ec;
    const auto base = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(os_error(ec));
    made = make_dir(base / "dorvan-update-");
    if (!made) return std::unexpected(os_error(made.error()));
    beside = false;
  }
  const int fd = ::open(made->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    ::rmdir(made->c_str());
    return std::unexpected(os_error(e));
  }
  // The lock file is made and locked under a name of its own and only then
  // named ".lock": a clean-up (of this process's start, or of another
  // process) never finds ".lock" unlocked in a folder being made, and leaves
  // a young folder without one alone.
  const int lock = ::openat(fd, ".lock-new", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  auto held = work_folder::adopt(*made, beside, fd, lock);
  if (lock < 0) {
    const int e = errno;
    if (held.still_there()) remove_quietly(held.path);
    return std::unexpected(os_error(e));
  }
  auto taken = disk.try_lock(lock);
  if (!taken || !*taken) {
    if (held.still_there()) remove_quietly(held.path);
    return std::unexpected(!taken ? os_error(taken.error()) : vanished());
  }
  if (::renameat(fd, ".lock-new", fd, ".lock") != 0) {
    const int e = errno;
    if (held.still_there()) remove_quietly(held.path);
    return std::unexpected(os_error(e));
  }
  // Something else took the folder's name meanwhile.
  if (!held.still_there()) return std::unexpected(vanished());
  return held;
}

auto remove_leftover_work_folders(const fs::path& bundle, platform::disk& disk) -> std::vector<fs::path> {
  std::vector<fs::path> candidates;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(bundle, ec))) return {};
  for (fs::directory_iterator it(bundle.parent_path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    for (const auto kind : k_work_kinds) {
      const auto prefix = hidden_prefix(bundle, kind);
      if (name.starts_with(prefix) && name.size() == prefix.size() + 6) candidates.push_back(it->path());
    }
  }
  std::vector<fs::path> removed;
  for (const auto& p : candidates) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    const int lock = ::openat(fd, ".lock", O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    bool take = false;
    if (lock >= 0) {
      auto taken = disk.try_lock(lock);
      take = taken && *taken;
    } else if (errno == ENOENT) {
      // Without a lock file: a folder of an older version, or one whose
      // maker has not locked it yet.
      struct stat st {};
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      take = ::fstat(fd, &st) == 0 && std::chrono::seconds(st.st_mtime) < now - std::chrono::minutes(1);
    }
    if (take && same_file(fd, p) && remove_tree(p)) removed.push_back(p);
    if (lock >= 0) ::close(lock);
    ::close(fd);
  }
  return removed;
}

auto remove_tree(const fs::path& path) -> std::expected<void, std::string> {
  if (const int e = remove_at(AT_FDCWD, path.c_str()); e != 0) return std::unexpected(os_error(e));
  return {};
}

}  // namespace dorvan::services::updater
