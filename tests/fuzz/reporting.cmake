# libFuzzer target for the envelopes that pages hand to the reporting bridge,
# and for their events written from the page's text against the same events
# read and written whole.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
find_package(simdjson REQUIRED)

dorvan_add_fuzzer(envelope_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/services/reporting/envelope.cpp
          ${PROJECT_SOURCE_DIR}/services/reporting/event.cpp
          ${PROJECT_SOURCE_DIR}/services/reporting/page_event.cpp
  LIBS nlohmann_json::nlohmann_json simdjson::simdjson)
target_include_directories(envelope_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
