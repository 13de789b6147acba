#pragma once

#include "platform/app_paths.h"

#include <functional>
#include <optional>
#include <string>

namespace dorvan::platform {

// The XDG data home joined with the bundle identifier:
//   $XDG_DATA_HOME/<id>       when XDG_DATA_HOME is set to an absolute path,
//   <home>/.local/share/<id>  otherwise,
// where <home> is $HOME when it is set and non-empty, else the home directory
// of the account running the process. (On macOS the same directory would be
// <home>/Library/Application Support/<id>.)
class linux_app_paths final : public app_paths {
 public:
  // Reads one environment variable; nullptr when it is not set.
  using env_lookup = std::function<const char*(const char*)>;
  // The home directory of the account running the process, if known.
  using account_home_lookup = std::function<std::optional<std::string>()>;

  explicit linux_app_paths(std::string bundle_identifier, env_lookup env = process_env,
                           account_home_lookup account_home = passwd_home);

  auto app_data_dir() const -> std::expected<std::filesystem::path, std::string> override;
  // The XDG cache home joined with the bundle identifier, by the same rules:
  // $XDG_CACHE_HOME/<id>, else <home>/.cache/<id>. Fails with "unknown path"
  // as above.
  auto app_cache_dir() const -> std::expected<std::filesystem::path, std::string>;

  // The defaults: getenv, and the password database entry of getuid().
  static auto process_env(const char* name) -> const char*;
  static auto passwd_home() -> std::optional<std::string>;

 private:
  auto in_base_dir(const char* variable, const char* fallback) const
      -> std::expected<std::filesystem::path, std::string>;

  std::string m_bundle_identifier;
  env_lookup m_env;
  account_home_lookup m_account_home;
};

}  // namespace dorvan::platform
