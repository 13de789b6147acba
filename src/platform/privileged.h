#pragma once
// Running one program with administrator rights, after the system has asked
// the user for them (pkexec on Linux). Used by the updater when the
// application's folder is not writable by the user.

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace dorvan::platform {

class privileged_runner {
 public:
  virtual ~privileged_runner() = default;
  // Runs the program `argv[0]` (an absolute path) with the arguments that
  // follow as the administrator, handed over as they are (no shell reads
  // them), and waits for it. Fails
  // when the user cancels the prompt, authentication fails, or the command
  // exits with a non-zero status. A stop request ends the wait at once: the
  // prompt is closed (the helper ended) and the call fails. Any thread; it
  // blocks, so never the main thread.
  virtual auto run_as_admin(const std::vector<std::string>& argv, std::stop_token stop = {})
      -> std::expected<void, std::string> = 0;
};

auto make_privileged_runner() -> std::unique_ptr<privileged_runner>;

// A POSIX shell word that keeps every character of `text` literal: single
// quotes around it, each single quote written as '\''.
auto shell_quote(std::string_view text) -> std::string;

// `text` escaped for a double-quoted AppleScript string literal (backslash and
// double quote), the outer literal of the macOS form of the privileged step.
auto applescript_escape(std::string_view text) -> std::string;

}  // namespace dorvan::platform
