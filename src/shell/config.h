#pragma once
// The application configuration as the build fixes it. Generated from
// config/app.json by tools/gen_config.py; never read from disk at run time.

#include <span>
#include <string_view>

namespace dorvan::shell {

struct window_config {
  std::string_view label;
  std::string_view url;  // relative to the local asset origin
  std::string_view title;
  int width;
  int height;
  int min_width;
  int min_height;
  bool resizable;
  bool maximizable;
  bool minimizable;
  bool closable;
  bool fullscreen;
  bool maximized;
  bool visible;
  bool focus;
  bool decorations;
  bool transparent;
  bool always_on_top;
  bool always_on_bottom;
  bool center;
  bool drag_drop_enabled;
  bool zoom_hotkeys_enabled;
  bool incognito;
};

struct plugin_block {
  std::string_view name;
  std::string_view json;  // the block as JSON text
};

struct app_config {
  // identity
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  // package information
  std::string_view package_display_name;
  std::string_view package_version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
  // windows and security
  std::span<const window_config> windows;
  std::string_view csp;  // empty: no policy
  bool freeze_prototype;
  bool asset_csp_modification;
  // build
  std::string_view dev_url;
  std::string_view frontend_dist;
  // bundle
  std::span<const std::string_view> icons;
  // plugins
  std::span<const plugin_block> plugins;
  // deployment
  std::string_view production_origin;
  std::string_view staging_origin;
  std::string_view sentry_dsn;
};

}  // namespace dorvan::shell

namespace dorvan::generated {
auto built_in_config() -> const shell::app_config&;
}
