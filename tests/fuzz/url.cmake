# libFuzzer targets for the URL library: URLs, URL patterns and label globs.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
dorvan_add_fuzzer(url_fuzz LIBS dorvan_url)
dorvan_add_fuzzer(url_pattern_fuzz LIBS dorvan_url)
