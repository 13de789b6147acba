#include "services/updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <variant>

#include "platform/privileged.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace dorvan::services::updater {
namespace {

namespace fs = std::filesystem;

auto os_error(int code) -> std::string {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}
auto os_error(const std::error_code& ec) -> std::string {
  return os_error(ec.value());
}

auto cancelled() -> std::string {
  return "the update was stopped because the application is quitting";
}

// The components of an entry's path, with empty and "." components dropped.
// False when the path is absolute or has a ".." component.
auto split_path(std::string_view path, std::vector<std::string_view>& parts) -> bool {
  parts.clear();
  if (path.starts_with('/')) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    parts.push_back(part);
  }
  return true;
}

auto join_after_top(const std::vector<std::string_view>& parts) -> std::string {
  std::string rel;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += parts[i];
  }
  return rel;
}

// Whether a symbolic link at `rel` (relative to the extraction folder) with
// target `target` stays inside the folder, read lexically.
auto link_target_stays_inside(std::string_view rel, std::string_view target) -> bool {
  if (target.empty() || target.starts_with('/')) return false;
  long depth = 0;
  for (const char c : rel)
    if (c == '/') ++depth;  // the folders above the link
  std::size_t start = 0;
  while (start <= target.size()) {
    auto end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const auto part = target.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

struct archive_closer {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct writer_closer {
  void operator()(archive* a) const {
    archive_write_close(a);
    archive_write_free(a);
  }
};

auto archive_message(archive* a) -> std::string {
  const char* s = archive_error_string(a);
  if (s != nullptr) return s;
  const int e = archive_errno(a);
  return e != 0 ? os_error(e) : std::string("unknown archive error");
}

auto random_suffix() -> std::string {
  std::random_device rd;
  static constexpr char k_chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 10; ++i) s += k_chars[rd() % 36];
  return s;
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

// Whether the link at `link` (relative to `root`), read from the folder
// `at` (its components below `root`), stays inside `root` at every step of
// its resolution, following the links it meets on the way as the file system
// would; what does not exist yet is followed by its text. Deeper than 40
// links counts as leaving.
auto resolves_inside(const fs::path& root, std::vector<std::string>& at, const fs::path& link, int depth) -> bool {
  if (depth > 40) return false;
  char buf[PATH_MAX];
  const auto n = ::readlink((root / link).c_str(), buf, sizeof buf - 1);
  if (n < 0) return false;
  const std::string_view target(buf, static_cast<std::size_t>(n));
  if (target.starts_with('/')) return false;
  std::size_t start = 0;
  while (start <= target.size()) {
    auto end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const auto part = target.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.emplace_back(part);
    fs::path here;
    for (const auto& c : at) here /= c;
    struct stat st {};
    if (::lstat((root / here).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      at.pop_back();
      if (!resolves_inside(root, at, here, depth + 1)) return false;
    }
  }
  return true;
}

// Every symbolic link under the folder `fd` (at `rel` below `real_root`)
// must resolve inside `real_root`; a folder that cannot be opened or listed
// fails the check.
auto check_links_at(int fd, const fs::path& rel, const fs::path& real_root) -> std::expected<void, std::string> {
  const auto unreadable = [&](const fs::path& where, int e) {
    return std::unexpected("the folder `" + where.string() + "` of the update cannot be read: " + os_error(e));
  };
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(fd);
    return unreadable(rel, e);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return unreadable(rel, errno);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const auto entry_rel = rel / name;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return unreadable(entry_rel, errno);
    if (S_ISLNK(st.st_mode)) {
      std::vector<std::string> at;
      for (const auto& part : rel) at.push_back(part.string());
      if (!resolves_inside(real_root, at, entry_rel, 0))
        return std::unexpected("the archive entry `" + entry_rel.string() + "` links outside the extraction folder");
    } else if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return unreadable(entry_rel, errno);
      if (auto ok = check_links_at(sub, entry_rel, real_root); !ok) return ok;
    }
  }
  return {};
}

auto is_permission_error(int e) -> bool {
  return e == EACCES || e == EPERM;
}

using archive_source = std::variant<std::span<const std::uint8_t>, fs::path>;

auto open_reader(const archive_source& source) -> std::expected<std::unique_ptr<archive, archive_closer>, std::string> {
  std::unique_ptr<archive, archive_closer> reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  int rc;
  if (const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&source))
    rc = archive_read_open_memory(reader.get(), bytes->data(), bytes->size());
  else
    rc = archive_read_open_filename(reader.get(), std::get<fs::path>(source).c_str(), 1 << 20);
  if (rc != ARCHIVE_OK) return std::unexpected(archive_message(reader.get()));
  return reader;
}

// Every symbolic link under `into`, whatever entry made it (a hard link to a
// symbolic link makes one at a depth its target was not checked for), must
// resolve inside `into`, as the file system resolves it.
auto check_links(const fs::path& into) -> std::expected<void, std::string> {
  std::error_code ec;
  const auto real_root = fs::canonical(into, ec);
  if (ec) return std::unexpected(os_error(ec));
  const int fd = ::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  return check_links_at(fd, {}, real_root);
}

auto extract(const archive_source& source, const fs::path& into, const std::stop_token& stop,
             const extract_limits& limits) -> std::expected<void, std::string> {
  auto opened = open_reader(source);
  if (!opened) return std::unexpected(opened.error());
  auto& reader = *opened;
  std::unique_ptr<archive, writer_closer> writer(archive_write_disk_new());
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_UNLINK);
  // The extraction folder is ours and fresh: lay the paths under it.
  const std::string root = into.string();
  mode_t top_mode = 0755;
  std::optional<std::string> top;
  std::size_t entries = 0;
  std::size_t inside_top = 0;
  std::uint64_t unpacked = 0;
  std::vector<std::string_view> parts;
  std::vector<std::string_view> link_parts;
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(cancelled());
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(archive_message(reader.get()));
    ++entries;
    const char* raw = archive_entry_pathname(entry);
    const std::string path = raw != nullptr ? raw : "";
    if (!split_path(path, parts))
      return std::unexpected("the archive entry `" + path + "` leads outside the extraction folder");
    const bool is_dir = archive_entry_filetype(entry) == AE_IFDIR;
    if (parts.empty()) {
      if (is_dir) continue;  // "./": the archive's root itself
      return std::unexpected("the archive entry `" + path + "` has no name");
    }
    // One top folder holds everything: nothing at the root beside it.
    if (parts.size() == 1 && !is_dir)
      return std::unexpected("the update archive has the entry `" + path +
                             "` at its root; a release archive holds one top folder with every entry inside it");
    if (!top) {
      top = std::string(parts[0]);
    } else if (parts[0] != *top) {
      return std::unexpected("the update archive has more than one top folder (`" + *top + "` and `" +
                             std::string(parts[0]) + "`); a release archive holds exactly one");
    }
    // Folders always let their owner in: a later update must be able to
    // check and remove them.
    if (is_dir) archive_entry_set_perm(entry, (archive_entry_perm(entry) & 07777) | S_IRWXU);
    if (parts.size() == 1) {
      top_mode = (archive_entry_perm(entry) & 07777) | S_IRWXU;
      continue;
    }
    ++inside_top;
    const auto rel = join_after_top(parts);
    if (const char* target = archive_entry_symlink(entry); target != nullptr) {
      if (!link_target_stays_inside(rel, target))
        return std::unexpected("the archive entry `" + path + "` links outside the extraction folder");
    }
    if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
      if (!split_path(hard, link_parts) || link_parts.size() < 2 || link_parts[0] != *top)
        return std::unexpected("the archive entry `" + path + "` links outside the extraction folder");
      archive_entry_copy_hardlink(entry, (root + "/" + join_after_top(link_parts)).c_str());
    }
    if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
        archive_entry_size(entry) > 0) {
      const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
      if (size > limits.bytes || unpacked > limits.bytes - size) {
        if (limits.free != 0) return std::unexpected(not_enough_space(unpacked + size, limits.free));
        return std::unexpected("not enough disk space: the update archive unpacks to more than " +
                               std::to_string(k_max_unpack_ratio) + " times its own size");
      }
      unpacked += size;
    }
    archive_entry_copy_pathname(entry, (root + "/" + rel).c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return std::unexpected(archive_message(writer.get()));
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        if (stop.stop_requested()) return std::unexpected(cancelled());
        const int rr = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr != ARCHIVE_OK) return std::unexpected(archive_message(reader.get()));
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
          return std::unexpected(archive_message(writer.get()));
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return std::unexpected(archive_message(writer.get()));
  }
  if (entries == 0) return std::unexpected(std::string("the update archive has no entries"));
  if (!top) return std::unexpected(std::string("the update archive has no top folder"));
  // An empty folder in place of the game would leave the player without one.
  if (inside_top == 0) return std::unexpected("the update archive's top folder `" + *top + "` is empty");
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return std::unexpected(archive_message(writer.get()));
  if (auto ok = check_links(into); !ok) return ok;
  if (::chmod(root.c_str(), top_mode) != 0) return std::unexpected(os_error(errno));
  return {};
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

auto source_size(const archive_source& source) -> std::uint64_t {
  if (const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&source)) return bytes->size();
  std::error_code ec;
  const auto n = fs::file_size(std::get<fs::path>(source), ec);
  return ec ? 0 : n;
}

auto vanished() -> std::string {
  return "the update's work folder was removed or replaced while the update was using it";
}

auto install(const archive_source& source, const fs::path& bundle, const privileged_move& move,
             const install_options& options) -> std::expected<void, std::string> {
  auto& disk = options.disk != nullptr ? *options.disk : platform::system_disk();
  auto work = make_work_folder(bundle, disk);
  if (!work) return std::unexpected(work.error());
  const auto fail = [&](std::string message) -> std::expected<void, std::string> {
    remove_quietly(work->path);
    return std::unexpected(std::move(message));
  };
  // The new bundle is unpacked into "bundle" of the work folder, made here
  // relative to the folder's descriptor and held open: a folder that a
  // clean-up removed and the extraction made anew is told apart below.
  if (::mkdirat(work->fd(), "bundle", 0700) != 0) return fail(os_error(errno));
  const int fresh_fd = ::openat(work->fd(), "bundle", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fresh_fd < 0) return fail(os_error(errno));
  const std::unique_ptr<int, void (*)(int*)> fresh_closer(new int(fresh_fd), [](int* fd) {
    ::close(*fd);
    delete fd;
  });
  const auto fresh = work->path / "bundle";

  extract_limits limits;
  const auto archive_size = source_size(source);
  if (archive_size != 0 && archive_size <= UINT64_MAX / k_max_unpack_ratio)
    limits.bytes = archive_size * k_max_unpack_ratio;
  if (auto free = disk.free_space(work->path); free && *free < limits.bytes) limits = {*free, *free};
  if (auto ok = extract(source, fresh, options.stop, limits); !ok) return fail(ok.error());
  if (options.stop.stop_requested()) return fail(cancelled());
  if (options.expect) {
    if (auto ok = check_new_bundle(fresh, *options.expect); !ok) return fail(ok.error());
  }

  bool privileged = !work->beside;
  if (work->beside) {
    // Durable before visible: the new tree is on the disk before its name is.
    if (auto synced = disk.sync_file_system(fresh_fd); !synced) return fail(os_error(synced.error()));
    if (!work->still_there() || !same_file(fresh_fd, fresh)) return fail(vanished());
    auto old = swap_in(*work, bundle, options.exchange);
    if (!old && !is_permission_error(old.error())) return fail(os_error(old.error()));
    if (old) {
      // Both names are on the disk before the old bundle goes.
      (void)sync_folder(disk, bundle.parent_path());
      (void)disk.sync(work->fd());
      // When quitting, the old bundle is left to the next start's clean-up.
      if (!options.stop.stop_requested()) remove_quietly(work->path);
    }
    privileged = !old;
  }
  if (privileged) {
    auto moved = move ? move(privileged_move_command(fresh, bundle))
                      : std::expected<void, std::string>(std::unexpected(std::string()));
    remove_quietly(work->path);
    if (!moved) return std::unexpected(std::string("Failed to move the new app into place"));
  }
  ::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);
  return {};
}

}  // namespace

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
  const int lock = ::openat(fd, ".lock", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  auto held = work_folder::adopt(*made, beside, fd, lock);
  if (lock < 0) {
    const int e = errno;
    if (held.still_there()) remove_quietly(held.path);
    return std::unexpected(os_error(e));
  }
  auto taken = disk.try_lock(lock);
  // Another process's clean-up took the folder between its making and the
  // lock: it is gone or going.
  if (!taken || !*taken || !held.still_there()) {
    if (taken && *taken && held.still_there()) remove_quietly(held.path);
    return std::unexpected(!taken ? os_error(taken.error()) : vanished());
  }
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

auto not_enough_space(std::uint64_t needed, std::uint64_t free) -> std::string {
  const auto mib = [](std::uint64_t n) { return std::to_string((n + (1 << 20) - 1) >> 20) + " MiB"; };
  return "not enough disk space: the update needs " + mib(needed) + " (" + std::to_string(needed) +
         " bytes) beside the application, but only " + mib(free) + " (" + std::to_string(free) + " bytes) are free";
}

auto extract_archive(std::span<const std::uint8_t> archive, const fs::path& into, std::stop_token stop,
                     extract_limits limits) -> std::expected<void, std::string> {
  return extract(archive, into, stop, limits);
}

auto extract_archive(const fs::path& archive_file, const fs::path& into, std::stop_token stop, extract_limits limits)
    -> std::expected<void, std::string> {
  return extract(archive_file, into, stop, limits);
}

auto privileged_move_command(const fs::path& extracted, const fs::path& bundle) -> std::string {
  using platform::shell_quote;
  const auto suffix = random_suffix().substr(0, 6);
  const auto parent = bundle.parent_path();
  const auto old = parent / (hidden_prefix(bundle, "old") + suffix);
  const bool staged = extracted.parent_path() == parent;
  const auto fresh = staged ? extracted : parent / (hidden_prefix(bundle, "new") + suffix);
  const auto e = shell_quote(extracted.string());
  const auto b = shell_quote(bundle.string());
  const auto n = shell_quote(fresh.string());
  const auto o = shell_quote(old.string());
  const auto p = shell_quote(parent.string());
  const std::string give_up = " || { rm -rf -- " + n + "; exit 1; }; ";
  std::string command;
  // First beside the bundle, whole, while the old bundle is untouched; owned
  // as the old bundle is (root's, for a system-wide one) and writable by its
  // owner only; on the disk before it takes the bundle's name.
  if (!staged) command += "mv -T -- " + e + " " + n + give_up;
  command += "chown -R --reference=" + b + " -- " + n + give_up;
  command += "chmod -R go-w -- " + n + give_up;
  command += "sync -f -- " + n + give_up;
  command += "mv -T -- " + b + " " + o + give_up;
  command += "if mv -T -- " + n + " " + b + "; then sync -- " + p + "; rm -rf -- " + o + "; exit 0; fi; ";
  command += "mv -T -- " + o + " " + b + "; rm -rf -- " + n + "; exit 1";
  return command;
}

auto install_archive(const fs::path& archive_file, const fs::path& bundle, const privileged_move& move,
                     const install_options& options) -> std::expected<void, std::string> {
  return install(archive_file, bundle, move, options);
}

auto install_archive(std::span<const std::uint8_t> archive, const fs::path& bundle, const privileged_move& move,
                     const install_options& options) -> std::expected<void, std::string> {
  return install(archive, bundle, move, options);
}

}  // namespace dorvan::services::updater
