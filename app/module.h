#pragma once
// The application module's one entry point, shared by the module and the
// executable that loads it.

namespace dorvan {

// The module's file, beside the executable.
inline constexpr const char* k_module_file = "libdorvan-builder.so";
// Its entry point: runs the application (`run`) and returns its exit status.
inline constexpr const char* k_module_run_symbol = "dorvan_run_application";
using module_run_function = int();

}  // namespace dorvan
