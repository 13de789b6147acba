# libFuzzer targets for what the shell reads from pages and requests: the
# page-call envelope, asset requests (with the UTF-8 repair they rely on),
# channel arguments and event names, and the web storage migration payload.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
pkg_check_modules(BROTLIDEC_FUZZ REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC_FUZZ REQUIRED IMPORTED_TARGET libbrotlienc)
find_package(simdjson REQUIRED)

set(_shell ${PROJECT_SOURCE_DIR}/src/shell)

dorvan_add_fuzzer(page_message_fuzz
  SOURCES ${_shell}/page_message.cpp ${_shell}/utf8.cpp
  LIBS nlohmann_json::nlohmann_json)

dorvan_add_fuzzer(storage_payload_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/src/storage_migration/storage_migration.cpp
  LIBS nlohmann_json::nlohmann_json simdjson::simdjson)

# The fixture assets are compressed when the fuzzer starts.
dorvan_add_fuzzer(asset_request_fuzz
  SOURCES ${_shell}/asset_protocol.cpp ${_shell}/asset_store.cpp ${_shell}/utf8.cpp
  LIBS PkgConfig::BROTLIDEC_FUZZ PkgConfig::BROTLIENC_FUZZ simdjson::simdjson)

# parse_channel lives with the core services, which bring their helpers.
dorvan_add_fuzzer(channel_and_events_fuzz
  SOURCES ${_shell}/args.cpp ${_shell}/core_plugins.cpp ${_shell}/events.cpp ${_shell}/resource_table.cpp ${_shell}/utf8.cpp
          ${PROJECT_SOURCE_DIR}/src/platform/entropy_linux.cpp
  LIBS nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(channel_and_events_fuzz PRIVATE DORVAN_SHELL_VERSION="${PROJECT_VERSION}")
