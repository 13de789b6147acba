// Release archives as the installer unpacks them: whatever the bytes, nothing
// may appear outside the extraction folder.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "services/updater/install.h"

namespace fs = std::filesystem;

// Unpacks the input into a subfolder of a temporary root, then aborts if the root holds anything
// besides that subfolder.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = [] {
    std::string templ = (fs::temp_directory_path() / "dorvan-archive-fuzz-XXXXXX").string();
    // mkdtemp fills in the X's in place, so templ names the real folder only after this call.
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    return fs::path(templ);
  }();
  const auto into = root / "extract";
  fs::create_directories(into);
  (void)dorvan::services::updater::extract_archive({data, size}, into);
  // An entry unpacked as ../x would land in root, beside extract, and be caught here.
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path() != into) {
      std::fprintf(stderr, "written outside the extraction folder: %s\n", entry.path().c_str());
      std::abort();
    }
  }
  std::error_code ec;
  // The root is shared by later inputs, so files left here would mix with theirs.
  fs::remove_all(into, ec);
  return 0;
}
