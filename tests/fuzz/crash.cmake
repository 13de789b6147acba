# libFuzzer target for the crash request that the crash reporter reads from a
# crashed process, and the minidump writer that acts on it.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
dorvan_add_fuzzer(crash_request_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/services/crash/crash_request.cpp
          ${PROJECT_SOURCE_DIR}/services/crash/minidump_writer.cpp)
target_include_directories(crash_request_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
