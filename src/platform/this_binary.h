#pragma once
// The file of the binary that holds the calling code: the executable, or the
// module it was linked into (each module that links this library has its own
// copy), as the dynamic loader opened it.

#include <filesystem>

namespace dorvan::platform {

// The binary's path as the loader opened it; empty when the loader does not
// know it or it is not absolute (a main program started by a relative name).
auto this_binary() -> std::filesystem::path;

}  // namespace dorvan::platform
