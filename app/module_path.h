#pragma once
// Where the executable finds its modules.

#include <filesystem>

namespace dorvan {

// The package layout's private folder of the modules, from the executable's
// folder (bin/ -> lib/dorvan-builder/).
inline constexpr const char* k_package_module_dir = "../lib/dorvan-builder";

// The folder that holds the modules of the executable at `executable` (links
// resolved). A release bundle keeps them beside the executable; the package
// layout (`cmake --install`, the Debian package) in `k_package_module_dir`.
// Both modules come from the one folder that holds the application module,
// beside the executable first, so a bundle never mixes its module with
// another installation's. When neither holds it, the folder beside the
// executable, so that the loader's error names the bundle's place.
auto module_dir(const std::filesystem::path& executable) -> std::filesystem::path;

}  // namespace dorvan
