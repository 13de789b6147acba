#include "services/updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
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

auto is_inside(const fs::path& root, const fs::path& p) -> bool {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;
    if (q == p.end() || *q != *r) return false;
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
  std::error_code ec;
  fs::remove_all(p, ec);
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
  fs::recursive_directory_iterator it(into, fs::directory_options::none, ec);
  if (ec) return std::unexpected(os_error(ec));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(os_error(ec));
    if (!it->is_symlink(ec)) continue;
    const auto resolved = fs::weakly_canonical(it->path(), ec);
    if (ec || !is_inside(real_root, resolved))
      return std::unexpected("the archive entry `" + it->path().lexically_relative(into).string() +
                             "` links outside the extraction folder");
  }
  return {};
}

auto extract(const archive_source& source, const fs::path& into, const std::stop_token& stop)
    -> std::expected<void, std::string> {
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
    if (parts.size() == 1) {
      top_mode = archive_entry_perm(entry) & 07777;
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

// Puts `fresh` (beside `bundle`) in place of `bundle`. Returns the path that
// now holds the old bundle, or the errno of the failed step; on failure the
// bundle is as it was.
auto swap_in(const fs::path& fresh, const fs::path& bundle, bool exchange) -> std::expected<fs::path, int> {
  if (exchange) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) return fresh;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return std::unexpected(errno);
  }
  // Without the exchange: the old bundle goes aside beside it (never into a
  // folder something else cleans), then the new one takes its name.
  auto aside = make_dir(bundle.parent_path() / hidden_prefix(bundle, "old"));
  if (!aside) return std::unexpected(aside.error());
  if (::rename(bundle.c_str(), aside->c_str()) != 0) {
    const int e = errno;
    ::rmdir(aside->c_str());
    return std::unexpected(e);
  }
  if (::rename(fresh.c_str(), bundle.c_str()) != 0) {
    const int e = errno;
    ::rename(aside->c_str(), bundle.c_str());
    return std::unexpected(e);
  }
  return *aside;
}

auto install(const archive_source& source, const fs::path& bundle, const privileged_move& move,
             const install_options& options) -> std::expected<void, std::string> {
  auto work = make_work_folder(bundle);
  if (!work) return std::unexpected(work.error());
  const auto fail = [&](std::string message) -> std::expected<void, std::string> {
    remove_quietly(work->path);
    return std::unexpected(std::move(message));
  };
  if (auto ok = extract(source, work->path, options.stop); !ok) return fail(ok.error());
  if (options.stop.stop_requested()) return fail(cancelled());

  bool privileged = !work->beside;
  if (work->beside) {
    auto old = swap_in(work->path, bundle, options.exchange);
    if (!old && !is_permission_error(old.error())) return fail(os_error(old.error()));
    // When quitting, the old bundle is left to the next start's clean-up.
    if (old && !options.stop.stop_requested()) remove_quietly(*old);
    privileged = !old;
  }
  if (privileged) {
    auto moved = move ? move(privileged_move_command(work->path, bundle))
                      : std::expected<void, std::string>(std::unexpected(std::string()));
    remove_quietly(work->path);
    if (!moved) return std::unexpected(std::string("Failed to move the new app into place"));
  }
  ::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);
  return {};
}

}  // namespace

auto make_work_folder(const fs::path& bundle) -> std::expected<work_folder, std::string> {
  auto beside = make_dir(bundle.parent_path() / hidden_prefix(bundle, "update"));
  if (beside) return work_folder{*beside, true};
  if (!is_permission_error(beside.error())) return std::unexpected(os_error(beside.error()));
  std::error_code ec;
  const auto base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(os_error(ec));
  auto far = make_dir(base / "dorvan-update-");
  if (!far) return std::unexpected(os_error(far.error()));
  return work_folder{*far, false};
}

auto leftover_work_folders(const fs::path& bundle) -> std::vector<fs::path> {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(bundle, ec))) return out;
  for (fs::directory_iterator it(bundle.parent_path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    for (const auto kind : k_work_kinds) {
      const auto prefix = hidden_prefix(bundle, kind);
      if (name.starts_with(prefix) && name.size() == prefix.size() + 6) out.push_back(it->path());
    }
  }
  return out;
}

auto extract_archive(std::span<const std::uint8_t> archive, const fs::path& into, std::stop_token stop)
    -> std::expected<void, std::string> {
  return extract(archive, into, stop);
}

auto extract_archive(const fs::path& archive_file, const fs::path& into, std::stop_token stop)
    -> std::expected<void, std::string> {
  return extract(archive_file, into, stop);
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
  std::string command;
  // First beside the bundle, whole, while the old bundle is untouched.
  if (!staged) command += "mv -T -- " + e + " " + n + " || { rm -rf -- " + n + "; exit 1; }; ";
  command += "mv -T -- " + b + " " + o + " || { rm -rf -- " + n + "; exit 1; }; ";
  command += "if mv -T -- " + n + " " + b + "; then rm -rf -- " + o + "; exit 0; fi; ";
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
