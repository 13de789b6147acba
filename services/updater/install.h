#pragma once
// Unpacking a verified release archive and putting it in place of the
// installed bundle.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace dorvan::services::updater {

// Unpacks a gzip-compressed tar archive into the existing folder `into`,
// dropping the first path component of every entry. An entry that is
// absolute, has a ".." component, or is a symbolic or hard link whose target
// lies outside `into` is refused before it is written, and nothing is ever
// written through a symbolic link. Kinds, contents and permission bits are
// kept. The archive's top folder gives `into` its permission bits (0755 when
// the archive has no entry for it). On failure `into` may hold part of the
// archive; the caller removes it.
auto extract_archive(std::span<const std::uint8_t> archive, const std::filesystem::path& into)
    -> std::expected<void, std::string>;

// The shell command of the privileged step: moves `bundle` aside, moves
// `extracted` to `bundle`, then removes the old bundle; if the new one cannot
// be moved in, the old one is moved back and the command fails. Every path is
// a single-quoted word.
auto privileged_move_command(const std::filesystem::path& extracted, const std::filesystem::path& bundle)
    -> std::string;

// Runs the privileged step (on the main thread, waiting for the outcome).
using privileged_move = std::function<std::expected<void, std::string>(const std::string& command)>;

// Replaces the folder `bundle` by the archive's contents. Temporary folders
// are made under the system's temporary folder. When the bundle's parent is
// not writable (permission denied), `move` is asked to do the swap; its
// failure fails the install with "Failed to move the new app into place".
// Other failures report the system error ("<description> (os error N)").
// The installed bundle is never lost: if the new one cannot be moved in
// after the old one was moved aside, the old one is moved back first.
auto install_archive(std::span<const std::uint8_t> archive, const std::filesystem::path& bundle,
                     const privileged_move& move) -> std::expected<void, std::string>;

}  // namespace dorvan::services::updater
