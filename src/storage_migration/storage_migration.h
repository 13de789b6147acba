#pragma once

// The migration file through which the loader page hands the player's web
// storage over to the hosted origin: `hosted-origin-storage.json` in the
// application data directory.
//
// Every function works on the file system directly and keeps nothing in
// memory between calls. They are synchronous and meant for the main thread
// (the native commands run there), but take no lock and are safe to call from
// any thread. Failures of system calls read "<description> (os error N)".

#include "platform/app_paths.h"
#include "platform/file.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dorvan::storage_migration {

inline constexpr std::size_t k_max_payload_bytes = 8'388'608;
inline constexpr std::string_view k_migration_file_name = "hosted-origin-storage.json";

// The migration file's path. Fails with the app_paths message ("unknown path"
// when the home directory cannot be determined).
auto migration_path(const platform::app_paths& paths) -> std::expected<std::filesystem::path, std::string>;

// Checks that `payload` may be stored: at most k_max_payload_bytes bytes
// ("Web storage migration is too large"), exactly one JSON value with only
// whitespace after it (else the JSON reader's description of the error), and
// that value an object ("Web storage migration must be an object").
auto validate_payload(std::string_view payload) -> std::expected<void, std::string>;

// Validates `payload` (see validate_payload), creates the application data
// directory with any missing parents, and replaces the migration file with
// exactly the payload bytes, mode 0600. The file is written to a temporary
// file beside it, flushed to disk and renamed into place, so a failed save
// leaves the previous file, or none, as it was.
// An object without members over an existing migration file writes nothing
// and succeeds: the file keeps what an earlier save handed over (a page that
// finds none of its keys must not wipe them). With no file yet it is written.
// Other failures: "Migration path has no parent directory", system errors.
// `calls` makes the file system calls (the system's, or a test's).
auto save_web_storage_migration(const platform::app_paths& paths, std::string_view payload,
                                platform::file_calls& calls = platform::system_file_calls())
    -> std::expected<void, std::string>;

// The migration file's content, or nullopt when there is no file.
// Fails with "stream did not contain valid UTF-8" on content that is not
// UTF-8, and with the system's message when the file cannot be read.
auto load_web_storage_migration(const platform::app_paths& paths)
    -> std::expected<std::optional<std::string>, std::string>;

// Removes the migration file; a missing file is no failure.
auto clear_web_storage_migration(const platform::app_paths& paths) -> std::expected<void, std::string>;

}  // namespace dorvan::storage_migration
