# libFuzzer targets for what the updater reads from the update service: the
# release manifest with its dates and signature text, and release archives.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
pkg_check_modules(SODIUM_FUZZ REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBARCHIVE_FUZZ REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBIDN2_UPDATER_FUZZ REQUIRED IMPORTED_TARGET libidn2)

set(_updater ${PROJECT_SOURCE_DIR}/services/updater)

dorvan_add_fuzzer(release_manifest_fuzz
  SOURCES ${_updater}/release.cpp ${_updater}/minisign.cpp ${PROJECT_SOURCE_DIR}/src/lib/semver.cpp
          ${PROJECT_SOURCE_DIR}/src/shell/utf8.cpp ${PROJECT_SOURCE_DIR}/src/url/url.cpp
          ${PROJECT_SOURCE_DIR}/src/url/idna.cpp
  LIBS nlohmann_json::nlohmann_json PkgConfig::SODIUM_FUZZ PkgConfig::LIBIDN2_UPDATER_FUZZ)
target_include_directories(release_manifest_fuzz PRIVATE ${PROJECT_SOURCE_DIR})

dorvan_add_fuzzer(update_archive_fuzz
  SOURCES ${_updater}/install.cpp ${_updater}/work_folder.cpp ${_updater}/bundle.cpp
          ${PROJECT_SOURCE_DIR}/src/lib/semver.cpp ${PROJECT_SOURCE_DIR}/src/platform/disk_linux.cpp
          ${PROJECT_SOURCE_DIR}/src/platform/privileged_quote.cpp
  LIBS PkgConfig::LIBARCHIVE_FUZZ)
target_include_directories(update_archive_fuzz PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
