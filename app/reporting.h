#pragma once
// What both roles of the program, the application and its crash reporter,
// set up alike: the reporting client's options and the folder for dumps.

#include <filesystem>

#include "platform/app_paths_linux.h"
#include "services/reporting/client.h"

namespace dorvan {

// "dorvan-builder@6.1.4", computed once and shared for the life of the process.
auto release_name() -> const char*;

// The application's folders (the bundle identifier's XDG folders).
auto application_paths() -> const platform::linux_app_paths&;

// The reporting client's options: the release name, the built-in DSN, and
// the outbox in the application's cache folder (none when that is unknown).
auto reporting_options() -> services::reporting::client_options;

// Where the crash reporter writes dumps: "crashes" in the application's data
// folder; empty (the temporary folder) when that is unknown.
auto crash_dump_folder() -> std::filesystem::path;

}  // namespace dorvan
