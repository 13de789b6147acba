/*
 * Chooses the modules' folder by probing the disk for the application module, first beside the
 * executable and then in the package layout.
 */
#include "app/module_path.h"

#include <system_error>

#include "app/module.h"

namespace dorvan {

auto module_dir(const std::filesystem::path& executable) -> std::filesystem::path {
  const auto beside = executable.parent_path();
  // With an error code a failed probe reads as false instead of throwing.
  std::error_code ec;
  if (std::filesystem::is_regular_file(beside / k_module_file, ec)) return beside;
  // For example, /usr/bin becomes /usr/lib/dorvan-builder.
  auto package = (beside / k_package_module_dir).lexically_normal();
  if (std::filesystem::is_regular_file(package / k_module_file, ec)) return package;
  return beside;
}

}  // namespace dorvan
