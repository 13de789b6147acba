#pragma once
// Temporary folders for tests, named as a player's folders may be: with a
// space and an accent, so that every test that touches the file system runs
// under such a path.

#include <filesystem>
#include <string_view>

namespace dorvan::test_support {

// The start of every temporary folder's name.
inline constexpr std::string_view k_temp_prefix = "dorvan test \u00e9 ";

// A fresh, empty folder `<base>/dorvan test é <purpose>-XXXXXX` (mkdtemp),
// removed with everything in it when the object goes. Throws
// std::runtime_error when it cannot be made.
struct temp_folder {
  explicit temp_folder(std::string_view purpose = "test",
                       const std::filesystem::path& base = std::filesystem::temp_directory_path());
  ~temp_folder();
  temp_folder(const temp_folder&) = delete;
  temp_folder& operator=(const temp_folder&) = delete;

  operator const std::filesystem::path&() const { return path; }
  auto operator/(const std::filesystem::path& name) const -> std::filesystem::path { return path / name; }

  std::filesystem::path path;
};

}  // namespace dorvan::test_support
