#pragma once
// Hands addresses and files to the desktop, and starts processes of our own:
// the default application for a URL or path, a named program, the file
// manager, and a new process of the application for a restart. Arguments go
// to the started programs as an argument vector, never through a shell.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace dorvan::platform {

class launcher {
 public:
  virtual ~launcher() = default;

  // Opens `target` (a URL or a path) with the user's default application,
  // without waiting for it. Fails only when the opener cannot be started,
  // with the system's words and nothing else ("No such file or directory
  // (os error 2)", "Permission denied (os error 13)"). Any thread.
  virtual auto open_default(const std::string& target) -> std::expected<void, std::string> = 0;

  // Runs `program` (looked up in PATH when it has no slash) with `target` as
  // its one argument, its output discarded, and waits for it. Fails with the
  // system's words as above when it cannot be started, and with
  // "Launcher {command line} failed with {status}" when it ends unsuccessfully.
  // Any thread.
  virtual auto open_with(const std::string& program, const std::string& target) -> std::expected<void, std::string> = 0;

  // Asks the file manager to show these files (canonical absolute paths)
  // selected, in one request; when no file manager answers, opens the folders
  // that hold them instead. Any thread.
  virtual auto show_items(const std::vector<std::filesystem::path>& paths) -> std::expected<void, std::string> = 0;

  // Starts `executable` with `args` (without the program name), not waited
  // for; fails with the system's words when it cannot be started. Any thread.
  virtual auto spawn_detached(const std::filesystem::path& executable, const std::vector<std::string>& args)
      -> std::expected<void, std::string> = 0;

  // The path of the running executable. Any thread.
  virtual auto current_executable() const -> std::expected<std::filesystem::path, std::string> = 0;
};

// The launcher of this system: xdg-open for the default application, the
// file manager over the session bus. Builds with test hooks let the
// environment variable DORVAN_TEST_OPENER name the program used in place of
// xdg-open.
auto make_system_launcher() -> std::unique_ptr<launcher>;
// The same with another program in place of xdg-open.
auto make_system_launcher(std::string opener) -> std::unique_ptr<launcher>;

}  // namespace dorvan::platform
