#pragma once
// Links of the application's own URL schemes, delivered to the page.

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "services/service_plugin.h"
#include "url/url.h"

namespace dorvan::services::deep_link {

inline constexpr std::string_view k_new_url_event = "deep-link://new-url";
// The answer of the registration commands on this platform.
inline constexpr std::string_view k_unsupported_platform = "unsupported platform";

struct config {
  std::vector<std::string> desktop_schemes;
};

// Whether a command-line argument is a link: every argument that parses as a
// URL is one, and nothing else is. Inline, so that the executable's own
// start (which hands links to a running instance) needs only the URL parser.
inline auto is_link_argument(std::string_view argument) -> bool {
  return url::url::parse(argument).has_value();
}

// Reads the `deep-link` block: {"desktop": {"schemes": [string, ...]}}.
auto parse_config(const nlohmann::json* block) -> std::expected<config, std::string>;

// `get_current` answers the URLs of the last link request (null before the
// first); each request emits "deep-link://new-url" with its URLs to every
// webview and then replaces that list. `is_registered`, `register` and
// `unregister` read `protocol` and fail with "unsupported platform". Every
// command runs on the task pool.
auto make_plugin() -> std::unique_ptr<shell::plugin>;

}  // namespace dorvan::services::deep_link
