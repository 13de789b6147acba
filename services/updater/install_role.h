#pragma once
// The executable's install role: the privileged step of an update. When the
// bundle's folder is not writable by the user, the updater runs, through the
// system's administrator prompt,
//   <executable> --install-update <new folder> <bundle>
// and the role puts the new folder in place of the bundle with one exchange
// of the two names, in the unprivileged path's order: the new tree synced to
// the disk, the exchange, the bundle's folder synced, the old bundle removed.
// The new bundle is owned like the old one (user and group) and writable by
// its owner only. The role is narrow on purpose: two absolute paths in their
// plain form (no symbolic link on the way, no "." or ".."), both release
// bundles (the ".dorvan-bundle" record) of the same identifier, nothing else.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/disk.h"

namespace dorvan::services::updater {

inline constexpr std::string_view k_install_role = "--install-update";

// The program and arguments of the privileged step, for the prompt's helper.
auto install_role_command(const std::filesystem::path& executable, const std::filesystem::path& fresh,
                          const std::filesystem::path& bundle) -> std::vector<std::string>;

// Whether `arguments` (without the program name) ask for the role.
auto is_install_role(const std::vector<std::string>& arguments) -> bool;

struct install_role_paths {
  std::filesystem::path fresh;
  std::filesystem::path bundle;
};
// The role's arguments, checked: exactly the role and two paths, each an
// absolute path to a folder, equal to its resolved form, both release
// bundles of one identifier, neither inside the other. Fails with a message
// naming the fault.
auto check_install_role_arguments(const std::vector<std::string>& arguments)
    -> std::expected<install_role_paths, std::string>;

// Moves `fresh` into a work folder beside the bundle (copied when it lies on
// another file system; the original is then left to the caller), checks that every entry there has the owner of its
// top folder (a hard link to another user's file is refused) and that it is
// still a release bundle, gives the tree the bundle's owner and group and
// takes write permission from group and others, then swaps (swap_durably).
// On failure the bundle is as it was.
auto run_install_role(const install_role_paths& paths, platform::disk& disk = platform::system_disk())
    -> std::expected<void, std::string>;

// The role's whole run: checks, runs, and on failure prints one line
// ("install-update: <what went wrong>") on stderr. The exit status: 0 done,
// 2 refused arguments, 1 a failed install.
auto install_role_main(const std::vector<std::string>& arguments) -> int;

}  // namespace dorvan::services::updater
