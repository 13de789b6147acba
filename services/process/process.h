#pragma once
// Process control: `exit` with a code, and `restart`, which ends the event
// loop and, once the shell has cleaned up, starts the application anew.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/launcher.h"
#include "shell/app.h"

namespace dorvan::services::process {

// Shared between the plugin and the code that runs after the event loop.
struct restart_state {
  std::atomic<bool> requested = false;
  // The running executable, as found at start-up (before an update can
  // replace the file).
  std::expected<std::filesystem::path, std::string> executable = std::unexpected("not determined");
};

auto make_plugin(std::shared_ptr<restart_state> state) -> std::unique_ptr<shell::plugin>;

// The value of CFBundleExecutable in the text of an Info.plist, or nullopt
// when the key is missing or names no plain file name.
auto bundle_executable(std::string_view info_plist) -> std::optional<std::string>;

// What a restart starts: for an executable in a folder "MacOS" whose parent
// is "Contents", the program that "Contents/Info.plist" names in that "MacOS"
// folder; otherwise (or when the file cannot be read or names none) the
// running executable itself.
auto restart_target(const std::filesystem::path& running) -> std::filesystem::path;

// Called once the event loop has ended: when a restart was requested, starts
// the restart target with `args` (the process's arguments without the
// program name) minus every link among them, not waiting for it. Links are
// not replayed: the list of links lives as long as one process, and a link
// such as a one-time sign-in code must reach the page once. Failures are
// ignored: the caller ends the process with status 0 either way. Returns
// whether it started one.
auto relaunch_if_requested(platform::launcher& launcher, const restart_state& state,
                           const std::vector<std::string>& args) -> bool;

}  // namespace dorvan::services::process
