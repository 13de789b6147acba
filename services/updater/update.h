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
#include <stop_token>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/http.h"
#include "services/updater/install.h"
#include "services/updater/release.h"
#include "shell/resource_table.h"

namespace dorvan::services::updater {

struct updater_settings {
  std::vector<std::string> endpoints;
  std::string pubkey;           // Base64 of the minisign public-key file
  std::string current_version;  // the application's own
  platform_values platform = build_platform();
  std::filesystem::path executable;  // the running executable
  // The application's bundle identifier. Set, a check of an installation
  // that is not a release bundle of it (see check_installed_bundle) finds
  // no update.
  std::string identifier;
};

struct check_request {
  platform::http_headers headers;  // validated with check_headers
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
  std::optional<std::string> target;
  bool allow_downgrades = false;
  // Requested, a request in flight ends at once and the check fails.
  std::stop_token stop{};
  // The longest wait for the next byte of an answer.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(30);
};

// The longest manifest read; a longer answer fails the check.
inline constexpr std::size_t k_max_manifest_bytes = 1 << 20;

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

// One downloaded, verified archive: the page holds it as a bytes handle. The
// archive is a file in a work folder of its own (make_work_folder), removed
// with the handle.
struct verified_archive final : shell::resource {
  work_folder folder;
  std::filesystem::path file;
  verified_archive() = default;
  verified_archive(const verified_archive&) = delete;
  verified_archive& operator=(const verified_archive&) = delete;
  ~verified_archive() override;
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

struct download_options {
  // Requested, the transfer ends at once and the download fails.
  std::stop_token stop{};
  // The longest wait for the next byte of the archive.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(30);
  // Free space and locks.
  platform::disk* disk = nullptr;
  // The calls that write the archive.
  platform::file_calls* files = nullptr;
};

// Downloads the archive as published (no compressed transfer asked for,
// nothing decoded) into a file of a new work folder beside `u.bundle`,
// hashing it as it arrives, and verifies its signature; a trusted comment
// that names a release version must name the manifest's. `progress` receives
// the "Started", "Progress" (bytes received) and "Finished" messages in
// order. An archive larger than the space free beside the bundle (by its
// Content-Length, or as it arrives) fails with not_enough_space(). Memory
// use does not grow with the archive (unless it is signed in
// the legacy form, which is verified over the whole file). On failure
// nothing is left on disk.
auto download(platform::http_client& http, const update& u, const platform::http_headers& extra_headers,
              std::optional<std::chrono::milliseconds> timeout,
              const std::function<void(const nlohmann::json&)>& progress, const download_options& options = {})
    -> std::expected<std::unique_ptr<verified_archive>, std::string>;

}  // namespace dorvan::services::updater
