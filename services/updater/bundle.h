#pragma once
// The release bundle: the one folder a release unpacks to, holding the
// executable at its top, its modules beside it and the bundle record
// ".dorvan-bundle" (UTF-8, exactly "identifier=<id>\nversion=<version>\n").
// Only a folder with that record updates itself; an installation laid out by
// a package manager (the executable in bin/, among other software's files)
// is updated by its owner.

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace dorvan::services::updater {

inline constexpr std::string_view k_bundle_record_file = ".dorvan-bundle";
// The modules that the executable loads from beside itself, the HTTP module
// that those two load from beside themselves, and the one that the
// application module has the webview load into its web processes.
inline constexpr std::array<std::string_view, 4> k_bundle_modules = {
    "libdorvan-builder.so", "libdorvan-builder-reporter.so", "libdorvan-builder-http.so",
    "web-process/libdorvan-builder-web.so"};

struct bundle_record {
  std::string identifier;
  std::string version;
};

// Reads the record text; nothing but the exact two-line form is accepted.
auto parse_bundle_record(std::string_view text) -> std::expected<bundle_record, std::string>;

// Reads the record at the top of `folder`: a regular file (not a link), at
// most 4 KiB.
auto read_bundle_record(const std::filesystem::path& folder) -> std::expected<bundle_record, std::string>;

// "This installation is not a release bundle ...": the refusal that an
// update of any other installation gets.
auto not_a_release_bundle() -> std::string;

// Whether `bundle` is a release bundle of `identifier` with `executable` (the
// running one) at its top. Fails with not_a_release_bundle().
auto check_installed_bundle(const std::filesystem::path& bundle, const std::filesystem::path& executable,
                            std::string_view identifier) -> std::expected<void, std::string>;

// What an unpacked release must be to replace the installed bundle.
struct bundle_expectation {
  std::string identifier;
  std::string version;     // as the update service offers it
  std::string executable;  // the file name of the running executable
};

// Checks the unpacked folder `folder`: its record names `identifier` and
// `version`, the executable is a regular file with its owner's execute bit,
// and both modules are regular files. Fails with a message naming the fault.
auto check_new_bundle(const std::filesystem::path& folder, const bundle_expectation& expected)
    -> std::expected<void, std::string>;

}  // namespace dorvan::services::updater
