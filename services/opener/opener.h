#pragma once
// The opener service: `open_url`, `open_path` and `reveal_item_in_dir`, run
// on the task pool, and the link-click script that sends external links to
// the user's browser.

#include <memory>

#include "platform/launcher.h"
#include "shell/app.h"

namespace dorvan::services::opener {

struct options {
  // Adds the link-click script to every page the window loads.
  bool open_clicked_links = true;
};

// `launcher` must outlive the plugin and every task it starts.
auto make_plugin(platform::launcher& launcher, options opts = {}) -> std::unique_ptr<shell::plugin>;

}  // namespace dorvan::services::opener
