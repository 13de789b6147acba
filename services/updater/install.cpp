#include "services/updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

#include "platform/privileged.h"

namespace dorvan::services::updater {
namespace {

namespace fs = std::filesystem;

auto os_error(int code) -> std::string {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}
auto os_error(const std::error_code& ec) -> std::string {
  return os_error(ec.value());
}

// The entry path without its first component, as "/"-joined components.
// Empty components and "." are skipped, except that a leading "." counts as
// the first component. Returns false when the path is absolute or has "..".
auto strip_first_component(std::string_view path, std::string& rel) -> bool {
  if (path.starts_with('/')) return false;
  rel.clear();
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || (part == "." && !first)) continue;
    if (part == "..") return false;
    if (first) {
      first = false;
      continue;
    }
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  return true;
}

// Whether a symbolic link at `rel` (relative to the extraction folder) with
// target `target` stays inside the folder, read lexically.
auto link_target_stays_inside(std::string_view rel, std::string_view target) -> bool {
  if (target.empty() || target.starts_with('/')) return false;
  long depth = 0;
  for (std::size_t i = 0; i < rel.size(); ++i)
    if (rel[i] == '/') ++depth;  // the folders above the link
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

auto make_temp_dir(const char* prefix) -> std::expected<fs::path, std::string> {
  std::error_code ec;
  const auto base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(os_error(ec));
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(os_error(errno));
  return fs::path(templ);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

auto extract_archive(std::span<const std::uint8_t> data, const fs::path& into) -> std::expected<void, std::string> {
  std::unique_ptr<archive, archive_closer> reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK)
    return std::unexpected(archive_message(reader.get()));
  std::unique_ptr<archive, writer_closer> writer(archive_write_disk_new());
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_UNLINK);
  // The extraction folder is ours and fresh: lay the paths under it.
  const std::string root = into.string();
  mode_t top_mode = 0755;
  std::vector<std::string> links;
  std::string rel;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(archive_message(reader.get()));
    const char* raw = archive_entry_pathname(entry);
    const std::string path = raw != nullptr ? raw : "";
    if (!strip_first_component(path, rel))
      return std::unexpected("the archive entry `" + path + "` leads outside the extraction folder");
    if (rel.empty()) {
      if (archive_entry_filetype(entry) == AE_IFDIR) top_mode = archive_entry_perm(entry) & 07777;
      continue;
    }
    if (const char* target = archive_entry_symlink(entry); target != nullptr) {
      if (!link_target_stays_inside(rel, target))
        return std::unexpected("the archive entry `" + path + "` links outside the extraction folder");
      links.push_back(rel);
    }
    if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
      std::string hard_rel;
      if (!strip_first_component(hard, hard_rel) || hard_rel.empty())
        return std::unexpected("the archive entry `" + path + "` links outside the extraction folder");
      archive_entry_copy_hardlink(entry, (root + "/" + hard_rel).c_str());
    }
    archive_entry_copy_pathname(entry, (root + "/" + rel).c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return std::unexpected(archive_message(writer.get()));
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int rr = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr != ARCHIVE_OK) return std::unexpected(archive_message(reader.get()));
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
          return std::unexpected(archive_message(writer.get()));
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return std::unexpected(archive_message(writer.get()));
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return std::unexpected(archive_message(writer.get()));

  // Links that each stay inside on their own can still leave the folder
  // together (a link through another link and ".."): resolve every link as
  // the file system does and refuse the archive if one ends outside.
  std::error_code ec;
  const auto real_root = fs::canonical(into, ec);
  if (ec) return std::unexpected(os_error(ec));
  for (const auto& link : links) {
    const auto resolved = fs::weakly_canonical(into / link, ec);
    if (ec || !is_inside(real_root, resolved))
      return std::unexpected("the archive entry `" + link + "` links outside the extraction folder");
  }
  if (::chmod(root.c_str(), top_mode) != 0) return std::unexpected(os_error(errno));
  return {};
}

auto privileged_move_command(const fs::path& extracted, const fs::path& bundle) -> std::string {
  using platform::shell_quote;
  const auto old = bundle.parent_path() / ("." + bundle.filename().string() + ".old-" + random_suffix());
  const auto e = shell_quote(extracted.string());
  const auto b = shell_quote(bundle.string());
  const auto o = shell_quote(old.string());
  return "mv -T -- " + b + " " + o + " || exit 1; if mv -T -- " + e + " " + b + "; then rm -rf -- " + o +
         "; else mv -T -- " + o + " " + b + "; exit 1; fi";
}

auto install_archive(std::span<const std::uint8_t> archive, const fs::path& bundle, const privileged_move& move)
    -> std::expected<void, std::string> {
  auto backup = make_temp_dir("dorvan-update-backup-");
  if (!backup) return std::unexpected(backup.error());
  auto extract = make_temp_dir("dorvan-update-");
  if (!extract) {
    remove_quietly(*backup);
    return std::unexpected(extract.error());
  }
  const auto cleanup = [&] {
    remove_quietly(*extract);
    remove_quietly(*backup);
  };
  if (auto ok = extract_archive(archive, *extract); !ok) {
    cleanup();
    return ok;
  }

  const auto aside = *backup / "current_app";
  std::error_code ec;
  fs::rename(bundle, aside, ec);
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    auto moved = move ? move(privileged_move_command(*extract, bundle))
                      : std::expected<void, std::string>(std::unexpected(std::string()));
    if (!moved) {
      cleanup();
      return std::unexpected(std::string("Failed to move the new app into place"));
    }
  } else if (ec) {
    cleanup();
    return std::unexpected(os_error(ec));
  } else {
    std::error_code step, probe;
    if (fs::exists(fs::symlink_status(bundle, probe))) fs::remove_all(bundle, step);
    if (!step) fs::rename(*extract, bundle, step);
    if (step) {
      // Put the old bundle back before anything is removed.
      std::error_code back;
      if (fs::exists(fs::symlink_status(bundle, probe))) fs::remove_all(bundle, back);
      fs::rename(aside, bundle, back);
      remove_quietly(*extract);
      if (back) return std::unexpected(os_error(step) + "; the previous version is kept in " + backup->string());
      remove_quietly(*backup);
      return std::unexpected(os_error(step));
    }
  }
  ::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);
  cleanup();
  return {};
}

}  // namespace dorvan::services::updater
