#pragma once
// Signed in-place updates from the update service: the `updater` plugin with
// the commands check, download, install and download_and_install. Each
// command runs as a task on the shell's pool and answers from there.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/privileged.h"
#include "services/service_plugin.h"

namespace dorvan::services::updater {

struct config {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

// Reads the `updater` block: {"endpoints": [string, ...], "pubkey": string,
// "dangerousInsecureTransportProtocol": bool}. Every endpoint must use https
// unless that flag is true: "The configured updater endpoint must use a
// secure protocol like `https`.".
auto parse_config(const nlohmann::json* block) -> std::expected<config, std::string>;

struct dependencies {
  std::shared_ptr<platform::http_client> http;
  std::shared_ptr<platform::privileged_runner> admin;
  // The running executable; its folder (or the `.app` above "Contents/MacOS")
  // is the bundle an install replaces.
  std::function<std::filesystem::path()> executable;
};

// The application chooses the HTTP client and the privileged runner.
auto make_plugin(dependencies deps) -> std::unique_ptr<shell::plugin>;

}  // namespace dorvan::services::updater
