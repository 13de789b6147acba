# The fuzz build (DORVAN_BUILD_FUZZ, preset `fuzz`): the fuzzers under
# tests/fuzz/ link the real libraries, so every library is built for them,
# with libFuzzer's coverage and the sanitizers. Included before the
# libraries are defined.
include_guard(GLOBAL)

# Assertions stay on (nlohmann checks its preconditions with them); line
# tables are all the sanitizers' reports need and build faster than full
# debug information.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer -UNDEBUG -gline-tables-only)
# libstdc++ 12 declares std::expected only for __cpp_concepts >= 202002,
# which clang before 19 does not report although 16 implements what the
# header needs (clang 14 does not: build with clang 16).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>
    $<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()
# Whatever else links these libraries gets the sanitizers' runtime.
add_link_options(-fsanitize=address,undefined)
