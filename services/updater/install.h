#pragma once
// Unpacking a verified release archive and putting it in place of the
// installed bundle.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/disk.h"
#include "services/updater/bundle.h"

namespace dorvan::services::updater {

// A folder for the updater's work on `bundle` (a download, an extraction).
// Normally a hidden folder beside the bundle (".<name>.update-XXXXXX"), so
// that whatever replaces the bundle lies on its file system and the swap is a
// rename. When the bundle's folder refuses new entries to this user
// (permission denied), a folder under the system's temporary folder instead
// ("dorvan-update-XXXXXX"); `beside` tells which. Other failures report the
// system error.
//
// The folder is held for as long as this value lives: an exclusive lock on
// its file ".lock" (another process's clean-up leaves it alone), and an open
// descriptor, so that `still_there` can tell the folder from one that took
// its place. Moving the value moves the hold; destroying it releases the
// lock but leaves the folder (remove it first, see remove_tree).
class work_folder {
 public:
  work_folder() = default;
  work_folder(work_folder&& other) noexcept;
  work_folder& operator=(work_folder&& other) noexcept;
  ~work_folder();

  std::filesystem::path path;
  bool beside = true;
  auto fd() const -> int { return m_fd; }
  // Whether `path` still names the folder this value holds.
  auto still_there() const -> bool;

  // Takes over an open folder and its locked ".lock" file.
  static auto adopt(std::filesystem::path path, bool beside, int fd, int lock) -> work_folder;

 private:
  void release();
  int m_fd = -1;
  int m_lock = -1;
};
auto make_work_folder(const std::filesystem::path& bundle, platform::disk& disk = platform::system_disk())
    -> std::expected<work_folder, std::string>;

// Removes the work folders of `bundle` that no running process holds (their
// lock can be taken), as found now; a folder whose ".lock" is missing counts
// as held while it is younger than a minute (it may be being made). Nothing
// is removed while the bundle itself is missing. Returns what it removed.
auto remove_leftover_work_folders(const std::filesystem::path& bundle, platform::disk& disk = platform::system_disk())
    -> std::vector<std::filesystem::path>;

// Removes `path` and everything under it, giving the owner read, write and
// search permission on each folder before it is listed and emptied (a `0555`
// folder of a release is removable). Links are removed, never followed.
auto remove_tree(const std::filesystem::path& path) -> std::expected<void, std::string>;

// "not enough disk space: ..." with the bytes needed and free.
auto not_enough_space(std::uint64_t needed, std::uint64_t free) -> std::string;

// Unpacks a gzip-compressed tar archive into the existing folder `into`.
// The archive must hold exactly one top folder with every entry inside it;
// the top folder's contents become the contents of `into`, and the top
// folder's permission bits those of `into` (0755 when it has no entry of its
// own). Refused, with a message saying what is wrong: an archive without
// entries, an entry at the root beside or instead of the top folder, a second
// top folder, an absolute path or a ".." component, and links of any kind
// (symbolic, hard, or a hard link to a symbolic link) that resolve outside
// `into`; a folder that cannot be read fails the check. Nothing is ever
// written through a symbolic link. Kinds, contents and permission bits are
// kept, except that folders always give their owner rwx. Unpacking stops
// with not_enough_space() once the unpacked bytes would pass `limit`. A stop
// request ends the extraction early with an error. On failure `into` may
// hold part of the archive; the caller removes it.
struct extract_limits {
  std::uint64_t bytes = UINT64_MAX;
  // The free space behind `bytes`, for the message; zero when the limit is
  // the archive's own size times 20.
  std::uint64_t free = 0;
};
auto extract_archive(std::span<const std::uint8_t> archive, const std::filesystem::path& into,
                     std::stop_token stop = {}, extract_limits limits = {}) -> std::expected<void, std::string>;
auto extract_archive(const std::filesystem::path& archive_file, const std::filesystem::path& into,
                     std::stop_token stop = {}, extract_limits limits = {}) -> std::expected<void, std::string>;

// An archive unpacks to at most this many times its own size.
inline constexpr std::uint64_t k_max_unpack_ratio = 20;

// The last steps of an install, shared by the unprivileged path and the
// install role (install_role.h): the folder "bundle" of `work`, open as
// `fresh_fd`, is written to the disk (syncfs), checked to be still the folder
// that was filled, and swapped with `bundle` (one exchange where the file
// system has it; two renames with `exchange` off or where it has not); then
// the bundle's folder and the work folder are synced and, unless `keep_old`,
// the work folder with the old bundle in it removed. On failure the bundle is
// as it was; `error` is the errno, 0 when the work folder vanished.
struct swap_failure {
  int error = 0;
  std::string message;
};
auto swap_durably(const work_folder& work, int fresh_fd, const std::filesystem::path& bundle, bool exchange,
                  bool keep_old, platform::disk& disk) -> std::expected<void, swap_failure>;

// The privileged step: puts the unpacked folder `fresh` (under the system's
// temporary folder) in place of `bundle` with administrator rights, by
// running the executable's install role (install_role.h) through the system's
// prompt; it ends early, failing, when the install is asked to stop. Any
// thread but the main one.
using privileged_move = std::function<std::expected<void, std::string>(const std::filesystem::path& fresh,
                                                                       const std::filesystem::path& bundle)>;

struct install_options {
  // Requested, an install that has not swapped the bundle yet stops, removes
  // its work and fails; one that has swapped finishes.
  std::stop_token stop{};
  // Swap with one exchange of the two names where the file system has it;
  // off (for tests), with two renames as on file systems without it.
  bool exchange = true;
  // When set, the unpacked folder must be this release bundle (see
  // check_new_bundle), or the install fails before the swap.
  std::optional<bundle_expectation> expect{};
  // Free space, locks and syncing.
  platform::disk* disk = nullptr;
};

// Replaces the folder `bundle` by the archive's contents (a file, or bytes in
// memory). The archive is unpacked into a work folder (make_work_folder),
// bounded by the free space there and 20 times the archive's size, written
// to the disk (syncfs), swapped with the bundle in one step, the names made
// durable (the folders synced), and only then the old bundle removed: the
// bundle path holds a whole bundle, old or new, even after a power cut. A
// work folder that vanished or was replaced while in use fails the install.
// Where the bundle's folder is not writable, the archive is unpacked under the system's temporary folder and `move` is
// asked to do the swap; its failure fails the install with "Failed to move the new app into place". Other failures
// report the system error ("<description> (os error N)") or the archive's fault; the bundle is then as it was, and no
// work folder is left.
auto install_archive(const std::filesystem::path& archive_file, const std::filesystem::path& bundle,
                     const privileged_move& move, const install_options& options = {})
    -> std::expected<void, std::string>;
auto install_archive(std::span<const std::uint8_t> archive, const std::filesystem::path& bundle,
                     const privileged_move& move, const install_options& options = {})
    -> std::expected<void, std::string>;

}  // namespace dorvan::services::updater
