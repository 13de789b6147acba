#include "platform/this_binary.h"

#include <dlfcn.h>

namespace dorvan::platform {

auto this_binary() -> std::filesystem::path {
  // An object of this library, and so of the binary it was linked into.
  static const char anchor = 0;
  Dl_info info{};
  if (::dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return {};
  std::filesystem::path file(info.dli_fname);
  if (!file.is_absolute()) return {};
  return file;
}

}  // namespace dorvan::platform
