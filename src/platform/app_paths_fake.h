#pragma once

#include "platform/app_paths.h"

#include <utility>

namespace dorvan::platform {

// Test double: answers with a configured directory or message and counts the
// lookups. Not thread-safe.
class fake_app_paths final : public app_paths {
 public:
  explicit fake_app_paths(std::expected<std::filesystem::path, std::string> result) : m_result(std::move(result)) {}

  auto app_data_dir() const -> std::expected<std::filesystem::path, std::string> override;

  void set_result(std::expected<std::filesystem::path, std::string> result) { m_result = std::move(result); }
  auto lookups() const -> int { return m_lookups; }

 private:
  std::expected<std::filesystem::path, std::string> m_result;
  mutable int m_lookups = 0;
};

}  // namespace dorvan::platform
