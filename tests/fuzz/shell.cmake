# libFuzzer targets for what the shell reads from pages and requests: the
# page-call envelope, asset requests (with the UTF-8 repair they rely on),
# channel arguments and event names, and the web storage migration payload.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
pkg_check_modules(BROTLIENC_FUZZ REQUIRED IMPORTED_TARGET libbrotlienc)
find_package(simdjson REQUIRED)

dorvan_add_fuzzer(page_message_fuzz LIBS dorvan_shell_core)
dorvan_add_fuzzer(storage_payload_fuzz LIBS dorvan_storage_migration nlohmann_json::nlohmann_json)
# The fixture assets are compressed when the fuzzer starts; simdjson judges
# the UTF-8 repair.
dorvan_add_fuzzer(asset_request_fuzz LIBS dorvan_shell_core PkgConfig::BROTLIENC_FUZZ simdjson::simdjson)
# parse_channel lives with the core services.
dorvan_add_fuzzer(channel_and_events_fuzz LIBS dorvan_shell_core)
