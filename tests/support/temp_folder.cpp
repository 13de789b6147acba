/*
 * Makes a folder through mkdtemp, which writes the unique ending into the template string, and
 * removes the whole tree when the object goes.
 */
#include "tests/support/temp_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace dorvan::test_support {

temp_folder::temp_folder(std::string_view purpose, const std::filesystem::path& base) {
  std::string templ = (base / (std::string(k_temp_prefix) + std::string(purpose) + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr)
    throw std::runtime_error("cannot make a temporary folder " + templ + ": " +
                             std::error_code(errno, std::system_category()).message());
  path = templ;
}

temp_folder::~temp_folder() {
  // With an error code, remove_all reports a failure there and does not throw from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace dorvan::test_support
