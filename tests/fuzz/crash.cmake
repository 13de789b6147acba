# libFuzzer target for the crash request that the crash reporter reads from a
# crashed process, and the minidump writer that acts on it.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
dorvan_add_fuzzer(crash_request_fuzz LIBS dorvan_minidump dorvan_platform_process_reader_fake)
