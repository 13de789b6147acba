#pragma once
// Serving the built-in assets under the local asset origin.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/entropy.h"
#include "shell/asset_store.h"

namespace dorvan::shell {

// The custom scheme and host of the local asset origin.
inline constexpr std::string_view k_asset_scheme = "vantoro-app";
inline constexpr std::string_view k_asset_host = "localhost";

// Placeholder tokens that built-in pages carry where a fresh nonce belongs.
inline constexpr std::string_view k_style_nonce_token = "__DORVAN_STYLE_NONCE__";
inline constexpr std::string_view k_script_nonce_token = "__DORVAN_SCRIPT_NONCE__";

// Whether an Origin or Referer value names a page of the local asset origin,
// exactly as the shell serves it: no port. Anything else, another port and
// "null" included, is another origin.
auto is_local_requester(std::string_view origin_or_referer) -> bool;

struct asset_response {
  std::string body;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML answers only
};

// Resolves a request path to an asset, with the fallbacks `<path>.html`,
// `<path>/index.html` and `index.html`, and completes the policy of HTML
// answers with fresh nonces and the asset hashes. Fails with
// "asset not found: <path>". Thread-safe.
auto serve_asset(const asset_store& store, std::string_view csp, std::string_view request_path,
                 platform::entropy& entropy) -> std::expected<asset_response, std::string>;

// Rewrites an HTML page and the configured policy: every placeholder occurrence
// gets its own nonce, and the script and style directives list those nonces and
// the page's hashes. Returns the new page text and policy.
struct rewritten_page {
  std::string html;
  std::string csp;
};
auto rewrite_page(std::string_view html, std::string_view csp, std::span<const csp_hash> hashes,
                  platform::entropy& entropy) -> rewritten_page;

}  // namespace dorvan::shell
