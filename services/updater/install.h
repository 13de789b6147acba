#pragma once
// Unpacking a verified release archive and putting it in place of the
// installed bundle.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace dorvan::services::updater {

// A folder for the updater's work on `bundle` (a download, an extraction).
// Normally a hidden folder beside the bundle (".<name>.update-XXXXXX"), so
// that whatever replaces the bundle lies on its file system and the swap is a
// rename. When the bundle's folder refuses new entries to this user
// (permission denied), a folder under the system's temporary folder instead
// ("dorvan-update-XXXXXX"); `beside` tells which. Other failures report the
// system error.
struct work_folder {
  std::filesystem::path path;
  bool beside = true;
};
auto make_work_folder(const std::filesystem::path& bundle) -> std::expected<work_folder, std::string>;

// The work folders that an ended process left beside `bundle`, as found now:
// what a later install or download makes is not among them. Nothing is
// listed while the bundle itself is missing.
auto leftover_work_folders(const std::filesystem::path& bundle) -> std::vector<std::filesystem::path>;

// Unpacks a gzip-compressed tar archive into the existing folder `into`.
// The archive must hold exactly one top folder with every entry inside it;
// the top folder's contents become the contents of `into`, and the top
// folder's permission bits those of `into` (0755 when it has no entry of its
// own). Refused, with a message saying what is wrong: an archive without
// entries, an entry at the root beside or instead of the top folder, a second
// top folder, an absolute path or a ".." component, and links of any kind
// (symbolic, hard, or a hard link to a symbolic link) that resolve outside
// `into`. Nothing is ever written through a symbolic link. Kinds, contents
// and permission bits are kept. A stop request ends the extraction early
// with an error. On failure `into` may hold part of the archive; the caller
// removes it.
auto extract_archive(std::span<const std::uint8_t> archive, const std::filesystem::path& into,
                     std::stop_token stop = {}) -> std::expected<void, std::string>;
auto extract_archive(const std::filesystem::path& archive_file, const std::filesystem::path& into,
                     std::stop_token stop = {}) -> std::expected<void, std::string>;

// The shell command of the privileged step. When `extracted` lies on another
// folder than the bundle, it is first moved beside the bundle under a hidden
// name (a move that may cross file systems and copy); then the bundle is
// renamed aside, the new folder renamed to `bundle`, and only then the old
// bundle removed. If the new folder cannot be renamed in, the old bundle is
// renamed back and the command fails; a failed removal of the old bundle
// does not fail it. Every path is a single-quoted word.
auto privileged_move_command(const std::filesystem::path& extracted, const std::filesystem::path& bundle)
    -> std::string;

// Runs the privileged step (on the main thread, waiting for the outcome).
using privileged_move = std::function<std::expected<void, std::string>(const std::string& command)>;

struct install_options {
  // Requested, an install that has not swapped the bundle yet stops, removes
  // its work and fails; one that has swapped finishes.
  std::stop_token stop{};
  // Swap with one exchange of the two names where the file system has it;
  // off (for tests), with two renames as on file systems without it.
  bool exchange = true;
};

// Replaces the folder `bundle` by the archive's contents (a file, or bytes in
// memory). The archive is unpacked into a work folder (make_work_folder) and
// swapped with the bundle in one step, so the bundle path always holds a
// whole bundle, old or new. Where the bundle's folder is not writable, the
// archive is unpacked under the system's temporary folder and `move` is asked
// to do the swap; its failure fails the install with "Failed to move the new
// app into place". Other failures report the system error ("<description>
// (os error N)") or the archive's fault; the bundle is then as it was, and no
// work folder is left.
auto install_archive(const std::filesystem::path& archive_file, const std::filesystem::path& bundle,
                     const privileged_move& move, const install_options& options = {})
    -> std::expected<void, std::string>;
auto install_archive(std::span<const std::uint8_t> archive, const std::filesystem::path& bundle,
                     const privileged_move& move, const install_options& options = {})
    -> std::expected<void, std::string>;

}  // namespace dorvan::services::updater
