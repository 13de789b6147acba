/*
 * Unpacks a gzip-compressed tar release into a work folder and swaps the result with the installed
 * bundle. The overloads of extract_archive and install_archive wrap a file path or a span of bytes
 * in one archive_source, so extract and install serve both. extract takes one entry at a time,
 * checks its name and link targets before the disk writer sees it, drops the top folder from the
 * path, and walks the finished tree once more to follow its links. install bounds the unpacked
 * size, extracts, checks the expected bundle, then swaps directly or through `move`. The bundle is
 * not touched before the swap, so an earlier failure only has to remove the work folder.
 */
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
#include <system_error>
#include <utility>
#include <variant>

#include "platform/os_error.h"

namespace dorvan::services::updater {
namespace {

namespace fs = std::filesystem;

using platform::os_error;

auto cancelled() -> std::string {
  return "the update was stopped because the application is quitting";
}

// The components of an entry's path, with empty and "." components dropped.
// False when the path is absolute or has a ".." component.
auto split_path(std::string_view path, std::vector<std::string_view>& parts) -> bool {
  // Callers reuse one vector for many paths, so it is emptied first. The parts are views into
  // `path` and last only as long as its text: `app//./bin/` gives `app` and `bin`.
  parts.clear();
  if (path.starts_with('/')) return false;
  std::size_t start = 0;
  // After the last component `end` is path.size(), so `start` lands one past it and the loop ends.
  // An empty path runs one round, yields no parts and still returns true; the caller must check
  // for that.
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

// Drops the archive's top folder from a split path: `app`, `bin`, `x` become `bin/x`. The top
// folder alone gives an empty string.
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
  // The depth is the number of folders between the extraction folder and the point reached. A link
  // `a/b/l` starts at 2: the target `../../c` goes 1, 0, 1 and passes, while `../../../c` reaches
  // -1 and fails, whatever would follow.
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
// The results of closing are dropped here, which suits the early returns of extract; on success
// extract closes the writer itself, because an error at that point must fail the install.
struct writer_closer {
  void operator()(archive* a) const {
    archive_write_close(a);
    archive_write_free(a);
  }
};

// Returns a copy of the text, so the message outlives the archive object that is freed when the
// caller returns. Without a text it falls back to the errno, then to a fixed message.
auto archive_message(archive* a) -> std::string {
  const char* s = archive_error_string(a);
  if (s != nullptr) return s;
  const int e = archive_errno(a);
  return e != 0 ? os_error(e) : std::string("unknown archive error");
}

// Whether the link at `link` (relative to `root`), read from the folder
// `at` (its components below `root`), stays inside `root` at every step of
// its resolution, following the links it meets on the way as the file system
// would; what does not exist yet is followed by its text. Deeper than 40
// links counts as leaving.
auto resolves_inside(const fs::path& root, std::vector<std::string>& at, const fs::path& link, int depth) -> bool {
  // A link that leads back to itself would recurse without end; this bound turns such a loop into
  // a refusal.
  if (depth > 40) return false;
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the view below takes its length from `n`. A link that
  // cannot be read counts as leaving.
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
    // `at` is the position reached so far. With `at` = `a` and the target `../b/x`, it goes to
    // empty, then `b`; if `b` is itself a link to `c`, the recursion leaves `c` there, and the
    // walk ends at `c/x`.
    at.emplace_back(part);
    fs::path here;
    for (const auto& c : at) here /= c;
    struct stat st {};
    if (::lstat((root / here).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // A link's target is read from the folder that holds the link, so the link's own name comes
      // off before the recursion, which then leaves `at` at the resolved place.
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
  // From here on the stream owns `fd` and closedir closes it. Only when fdopendir fails is it
  // still ours to close, with errno saved first because close may change it.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(fd);
    return unreadable(rel, e);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be zero before each call.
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
      // resolves_inside starts in the folder that holds the link and changes `at` as it goes, so
      // the list is built anew for each link.
      for (const auto& part : rel) at.push_back(part.string());
      if (!resolves_inside(real_root, at, entry_rel, 0))
        return std::unexpected("the archive entry `" + entry_rel.string() + "` links outside the extraction folder");
    } else if (S_ISDIR(st.st_mode)) {
      // Opened relative to the listed folder and without following a link, so the walk enters the
      // entry itself and not what a link in its place points to. The recursive call takes over
      // `sub` and closes it.
      const int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return unreadable(entry_rel, errno);
      if (auto ok = check_links_at(sub, entry_rel, real_root); !ok) return ok;
    }
  }
  return {};
}

void remove_quietly(const fs::path& p) {
  (void)remove_tree(p);
}

// Only these two errors send install on to the privileged move; with other swap errors it gives
// up.
auto is_permission_error(int e) -> bool {
  return e == EACCES || e == EPERM;
}

using archive_source = std::variant<std::span<const std::uint8_t>, fs::path>;

// Only the gzip filter and the tar format are enabled, so other kinds of archive fail to be read.
// Bytes in memory are not copied and must outlive the reader.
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
  // PERM applies the archive's modes regardless of the umask. The SECURE flags and UNLINK keep an
  // entry from being written through a link that an earlier entry laid down. The libarchive flag
  // against absolute paths is not set, because each name is rewritten below to start with `root`,
  // which may be absolute.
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
    // A copy, because `parts` and the messages refer to this text after the entry's own pathname
    // has been replaced.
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
      // Copied out of `parts`, whose views end with this round of the loop, while `top` is
      // compared with every later entry.
      top = std::string(parts[0]);
    } else if (parts[0] != *top) {
      return std::unexpected("the update archive has more than one top folder (`" + *top + "` and `" +
                             std::string(parts[0]) + "`); a release archive holds exactly one");
    }
    // Folders always let their owner in: a later update must be able to
    // check and remove them.
    if (is_dir) archive_entry_set_perm(entry, (archive_entry_perm(entry) & 07777) | S_IRWXU);
    // The top folder is `into` itself, which exists already, so its entry is not written; only its
    // mode is kept for the chmod at the end. A mode of 0555 becomes 0755 here.
    if (parts.size() == 1) {
      top_mode = (archive_entry_perm(entry) & 07777) | S_IRWXU;
      continue;
    }
    ++inside_top;
    const auto rel = join_after_top(parts);
    // This test reads only the target's text and refuses early. It cannot see that a component of
    // the target is itself a link, which is left to check_links once everything is on the disk.
    if (const char* target = archive_entry_symlink(entry); target != nullptr) {
      if (!link_target_stays_inside(rel, target))
        return std::unexpected("the archive entry `" + path + "` links outside the extraction folder");
    }
    // Tar names a hard link's target from the archive's root, so it gets the same treatment as a
    // path: `app/bin/x` becomes `bin/x` under `root`. Fewer than two parts would name the top
    // folder itself.
    if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
      if (!split_path(hard, link_parts) || link_parts.size() < 2 || link_parts[0] != *top)
        return std::unexpected("the archive entry `" + path + "` links outside the extraction folder");
      archive_entry_copy_hardlink(entry, (root + "/" + join_after_top(link_parts)).c_str());
    }
    if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
        archive_entry_size(entry) > 0) {
      const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
      // The limit is tested on the declared size before anything is written. Subtracting instead
      // of adding avoids overflow, and the first test keeps the subtraction from wrapping. With a
      // limit of 100 and 70 unpacked, a file of 40 is refused (70 > 60) and one of 30 just fits.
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
        // Asked again for each block, so that a large file does not delay quitting until it is
        // fully written.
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
  // Reached by an archive that holds only `./`: it has an entry, but none that names a folder.
  if (!top) return std::unexpected(std::string("the update archive has no top folder"));
  // An empty folder in place of the game would leave the player without one.
  if (inside_top == 0) return std::unexpected("the update archive's top folder `" + *top + "` is empty");
  // libarchive puts off some folder modes and times until the close, so this has to succeed before
  // the tree is checked and counted as complete.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return std::unexpected(archive_message(writer.get()));
  if (auto ok = check_links(into); !ok) return ok;
  // Comes last, so the folder keeps the narrower mode it was created with until its contents have
  // passed.
  if (::chmod(root.c_str(), top_mode) != 0) return std::unexpected(os_error(errno));
  return {};
}

// Zero stands for an unknown size as well as an empty source; install then sets no limit from the
// ratio.
auto source_size(const archive_source& source) -> std::uint64_t {
  if (const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&source)) return bytes->size();
  std::error_code ec;
  const auto n = fs::file_size(std::get<fs::path>(source), ec);
  return ec ? 0 : n;
}

// Runs in a fixed order: work folder, extraction, check of the expected bundle, swap. The bundle's
// timestamps are set to the present at the end, and a failure of that is ignored.
auto install(const archive_source& source, const fs::path& bundle, const privileged_move& move,
             const install_options& options) -> std::expected<void, std::string> {
  auto& disk = options.disk != nullptr ? *options.disk : platform::system_disk();
  auto work = make_work_folder(bundle, disk);
  if (!work) return std::unexpected(work.error());
  // Removes the work folder while `work` still holds its lock, so each failure after this point
  // must return through here.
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
  // An archive of 10 MiB may unpack to 200 MiB. The division guards the product against overflow;
  // a size beyond it leaves the limit at its maximum.
  if (archive_size != 0 && archive_size <= UINT64_MAX / k_max_unpack_ratio)
    limits.bytes = archive_size * k_max_unpack_ratio;
  // With less free space than that, say 150 MiB, both fields take the free space, and the non-zero
  // `free` makes extract report the shortage with its numbers. If the free space cannot be found
  // out, the ratio alone applies.
  if (auto free = disk.free_space(work->path); free && *free < limits.bytes) limits = {*free, *free};
  if (auto ok = extract(source, fresh, options.stop, limits); !ok) return fail(ok.error());
  // The last point at which a stop request cancels the unprivileged install; after it, the request
  // only decides whether the old bundle is kept.
  if (options.stop.stop_requested()) return fail(cancelled());
  if (options.expect) {
    if (auto ok = check_new_bundle(fresh, *options.expect); !ok) return fail(ok.error());
  }

  // A work folder that is not beside the bundle means that its parent folder refused new entries,
  // so the direct swap is not tried.
  bool privileged = !work->beside;
  if (work->beside) {
    // When quitting, the old bundle is left to the next start's clean-up.
    auto swapped = swap_durably(*work, fresh_fd, bundle, options.exchange, options.stop.stop_requested(), disk);
    if (!swapped && !is_permission_error(swapped.error().error)) return fail(swapped.error().message);
    // A swap refused for lack of permission falls through to the privileged step, which uses the
    // same unpacked folder.
    privileged = !swapped;
  }
  if (privileged) {
    // The install role syncs, swaps and removes the old bundle as the
    // unprivileged path does; the work folder is ours to remove after.
    auto moved = move ? move(fresh, bundle) : std::expected<void, std::string>(std::unexpected(std::string()));
    // Removed before the result is looked at, so neither outcome leaves it behind. An empty `move`
    // counts as a failed one, and the text of its error is not passed on.
    remove_quietly(work->path);
    if (!moved) return std::unexpected(std::string("Failed to move the new app into place"));
  }
  ::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);
  return {};
}

}  // namespace

// MiB are rounded up, so 1 byte shows as 1 MiB. Needing 2097152 bytes with 1048577 free would show
// 2 MiB for both, which is why the exact bytes are printed too.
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

auto install_archive(const fs::path& archive_file, const fs::path& bundle, const privileged_move& move,
                     const install_options& options) -> std::expected<void, std::string> {
  return install(archive_file, bundle, move, options);
}

auto install_archive(std::span<const std::uint8_t> archive, const fs::path& bundle, const privileged_move& move,
                     const install_options& options) -> std::expected<void, std::string> {
  return install(archive, bundle, move, options);
}

}  // namespace dorvan::services::updater
