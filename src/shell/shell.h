#pragma once
// Runs the desktop shell: the event loop on the main thread, the configured
// window with its webview, the local asset origin, the page bridge and the
// plugins. Linux implementation: src/shell/gtk.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/asset_store.h"

namespace dorvan::shell {

// Takes every page call whose transport checks passed; implemented by the
// bridge's call path. Main thread.
class call_router {
 public:
  virtual ~call_router() = default;
  virtual void dispatch(app_handle& app, invoke call) = 0;
};

struct shell_inputs {
  const app_config& config;
  const asset_store& assets;
  std::string invoke_key;
  // Where the webview keeps its persistent profile; empty: nothing persists.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  // Where the windows' pages come from: empty for the local asset origin, or
  // the configured development URL in development builds.
  std::string page_base;
  // Given every plugin (the shell's own first, then the builder's, in order),
  // builds the router for page calls.
  std::function<std::unique_ptr<call_router>(std::vector<plugin*>)> make_router;
  // Links the application was started with, as it was given them; they
  // reach the plugins once the event loop runs.
  std::vector<std::string> links;
  // When this process is the running instance: called once, on the main
  // thread after the start's own links went to the plugins, with the
  // receiver of each later start's hand-over (its links as given, and the
  // desktop's activation token, possibly empty). A hand-over without links
  // asks the window to come to the front.
  std::function<void(std::function<void(std::vector<std::string>, std::string)>)> receive_hand_overs;
  // Called once the event loop has ended, before the shell waits (running
  // the loop's context) for the webview's processes to end: hand-overs that
  // arrive from then on must not be taken, there is no window left for them.
  std::function<void()> hold_hand_overs;
  // The folder of the page bridge's web process module (the application's
  // own, never one the environment names): the shell does not start without
  // the module.
  std::filesystem::path web_process_dir;
};

// Main thread only; returns the event loop's exit code when the application
// quits, or the error that kept the shell from starting (a plugin that failed
// to initialise, a window that could not be created).
auto run_shell(builder b, shell_inputs inputs) -> std::expected<int, std::string>;

}  // namespace dorvan::shell
