/*
 * Resolves per-user directories from the environment, falling back to the account's home
 * directory. Both public lookups go through in_base_dir with their own variable and fallback
 * folder, and the injected lookups are asked anew on each call.
 */
#include "platform/app_paths_linux.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace dorvan::platform {

linux_app_paths::linux_app_paths(std::string bundle_identifier, env_lookup env, account_home_lookup account_home)
    : m_bundle_identifier(std::move(bundle_identifier)),
      m_env(std::move(env)),
      m_account_home(std::move(account_home)) {}

auto linux_app_paths::app_data_dir() const -> std::expected<std::filesystem::path, std::string> {
  return in_base_dir("XDG_DATA_HOME", ".local/share");
}

auto linux_app_paths::app_cache_dir() const -> std::expected<std::filesystem::path, std::string> {
  return in_base_dir("XDG_CACHE_HOME", ".cache");
}

auto linux_app_paths::in_base_dir(const char* variable, const char* fallback) const
    -> std::expected<std::filesystem::path, std::string> {
  // A relative base directory is invalid by the base-directory rules and ignored.
  if (const char* xdg = m_env(variable); xdg != nullptr) {
    // An empty value makes an empty path, which is not absolute, so it is treated like an unset
    // variable.
    std::filesystem::path base{xdg};
    if (base.is_absolute()) {
      return base / m_bundle_identifier;
    }
  }

  std::string home;
  if (const char* env_home = m_env("HOME"); env_home != nullptr && *env_home != '\0') {
    home = env_home;
  } else if (auto account = m_account_home(); account && !account->empty()) {
    home = std::move(*account);
  } else {
    return std::unexpected<std::string>("unknown path");
  }
  return std::filesystem::path{home} / fallback / m_bundle_identifier;
}

auto linux_app_paths::process_env(const char* name) -> const char* {
  return std::getenv(name);
}

auto linux_app_paths::passwd_home() -> std::optional<std::string> {
  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to suggest; 1024 bytes is then the starting size.
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 1024);
  while (true) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // Doubles the buffer while the entry does not fit. From 1024 bytes, ten doublings reach the 1
    // MiB cap, where ERANGE ends in nullopt.
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A missing entry is reported as rc 0 with found null, so both need checking.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) {
      return std::nullopt;
    }
    // pw_dir points into buffer, so the text is copied before buffer goes away.
    return std::string{found->pw_dir};
  }
}

}  // namespace dorvan::platform
