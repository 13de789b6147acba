#pragma once
// The modules' entry points, shared by the modules and the executable that
// loads them.

namespace dorvan {

// The application module's file, beside the executable.
inline constexpr const char* k_module_file = "libdorvan-builder.so";
// Its entry point: runs the application (`run`) and returns its exit status.
inline constexpr const char* k_module_run_symbol = "dorvan_run_application";
using module_run_function = int();

// The crash reporter's module: only the reporting client, the reporter's
// server and the minidump writer, so that the reporter process loads nothing
// of the toolkit, the webview or the shell.
inline constexpr const char* k_reporter_module_file = "libdorvan-builder-reporter.so";
// Its entry point: serves the process that started this one on the socket
// `socket_path` and returns the exit status (see run_reporter in reporter.h).
inline constexpr const char* k_reporter_run_symbol = "dorvan_run_crash_reporter";
using reporter_run_function = int(const char* socket_path);

// Both modules load the HTTP module (platform::k_http_module_file) from their
// own folder at their first request; the executable never loads it.

}  // namespace dorvan
