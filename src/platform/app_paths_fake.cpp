/*
 * Counts each lookup, then returns a copy of the configured result.
 */
#include "platform/app_paths_fake.h"

namespace dorvan::platform {

auto fake_app_paths::app_data_dir() const -> std::expected<std::filesystem::path, std::string> {
  ++m_lookups;
  return m_result;
}

}  // namespace dorvan::platform
