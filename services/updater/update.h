#pragma once
// The updater's work, apart from the shell: checking the update service,
// downloading and verifying an archive. Thread-safe; every function blocks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "services/updater/release.h"
#include "shell/resource_table.h"

namespace dorvan::services::updater {

struct updater_settings {
  std::vector<std::string> endpoints;
  std::string pubkey;           // Base64 of the minisign public-key file
  std::string current_version;  // the application's own
  platform_values platform = build_platform();
  std::filesystem::path executable;  // the running executable
};

struct check_request {
  platform::http_headers headers;  // validated with check_headers
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
  std::optional<std::string> target;
  bool allow_downgrades = false;
};

// One found update: the page holds it as an update handle.
struct update final : shell::resource {
  semver version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  nlohmann::json raw;
  release_asset asset;
  std::string target;
  platform::http_headers headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
  std::filesystem::path bundle;
  std::string pubkey;
};

// One downloaded, verified archive: the page holds it as a bytes handle.
struct verified_bytes final : shell::resource {
  std::vector<std::uint8_t> data;
};

// "dorvan-builder-updater/<version>".
auto user_agent() -> std::string;

// Fails with "invalid HTTP header name" or "failed to parse header value".
auto check_header(std::string_view name, std::string_view value) -> std::expected<void, std::string>;

// Null when the service has no update for this version.
auto check(platform::http_client& http, const updater_settings& settings, const check_request& request)
    -> std::expected<std::shared_ptr<update>, std::string>;

// The page's view of an update held under `rid`.
auto metadata(const update& u, shell::resource_table::id rid) -> nlohmann::json;

// Downloads the archive and verifies its signature. `progress` receives the
// "Started", "Progress" and "Finished" messages in order.
auto download(platform::http_client& http, const update& u, const platform::http_headers& extra_headers,
              std::optional<std::chrono::milliseconds> timeout,
              const std::function<void(const nlohmann::json&)>& progress)
    -> std::expected<std::vector<std::uint8_t>, std::string>;

}  // namespace dorvan::services::updater
