# libFuzzer target for the envelopes that pages hand to the reporting bridge.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

dorvan_add_fuzzer(envelope_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/services/reporting/envelope.cpp
  LIBS nlohmann_json::nlohmann_json)
target_include_directories(envelope_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
