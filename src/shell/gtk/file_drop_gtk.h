#pragma once
// Files dropped on a window go to its page as events, never to the webview:
// WebKit would otherwise navigate the game away to the dropped file.
//   file-drop://enter  {"paths": [...], "position": {"x", "y"}}  paths may be
//                      empty while the source has not sent them yet
//   file-drop://over   {"position": {"x", "y"}}
//   file-drop://drop   {"paths": [...], "position": {"x", "y"}}
//   file-drop://leave  {}
// Positions are in the webview's logical (CSS) pixels from its top left.

#include <gtk/gtk.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

namespace dorvan::shell::gtk {

using drop_event_sink = std::function<void(std::string_view event, const nlohmann::json& payload)>;

// Main thread only. The drop target lives as long as `window`.
void take_file_drops(GtkWidget* window, GtkWidget* view, drop_event_sink sink);

}  // namespace dorvan::shell::gtk
