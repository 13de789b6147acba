#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace dorvan::platform {

// Where the application keeps its per-user data. The migration file of the
// loader page lives in this directory.
class app_paths {
 public:
  virtual ~app_paths() = default;

  // The application data directory: the per-user data home joined with the
  // bundle identifier. The directory is not created here and may not exist.
  // Fails with "unknown path" when the user's home directory cannot be
  // determined. Any thread.
  virtual auto app_data_dir() const -> std::expected<std::filesystem::path, std::string> = 0;
};

}  // namespace dorvan::platform
