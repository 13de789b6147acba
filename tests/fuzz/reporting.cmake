# libFuzzer target for the envelopes that pages hand to the reporting bridge,
# and for their events written from the page's text against the same events
# read and written whole.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
find_package(simdjson REQUIRED)
dorvan_add_fuzzer(envelope_fuzz LIBS dorvan_reporting_page_event nlohmann_json::nlohmann_json simdjson::simdjson)
