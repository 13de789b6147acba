# libFuzzer target for the envelopes that pages hand to the reporting bridge.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
dorvan_add_fuzzer(envelope_fuzz LIBS dorvan_reporting)
