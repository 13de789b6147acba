# What every fuzz fragment shares: the `fuzz` target that builds all fuzzers,
# the compile and link options, and one ctest test per fuzzer (label `fuzz`).
# Each fragment includes this file first; the guard keeps it to one pass.
include_guard(GLOBAL)

# Seconds each fuzzer runs as a ctest test.
set(DORVAN_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzzer runs under ctest")

if(NOT TARGET fuzz)
  add_custom_target(fuzz COMMENT "All libFuzzer targets")
endif()

# Sanitizers and the libFuzzer driver for a fuzzer whose sources (the code
# under test included) are compiled straight into it.
function(dorvan_fuzzer_options target)
  # Assertions stay on (nlohmann checks its preconditions with them); line
  # tables are all the sanitizers' reports need and build faster than full
  # debug information.
  target_compile_options(${target} PRIVATE
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
    -UNDEBUG -gline-tables-only)
  # libstdc++ 12 declares std::expected only for __cpp_concepts >= 202002,
  # which clang before 19 does not report although 16 implements what the
  # header needs.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    target_compile_options(${target} PRIVATE
      -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
  endif()
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()

# Makes `fuzz` build the fuzzer and registers a ctest test that runs it for
# DORVAN_FUZZ_SECONDS, with the dictionary tests/fuzz/<target>.dict if there
# is one. The seeds in tests/fuzz/corpus/<target>/ are read only: what the
# fuzzer finds goes to fuzz-corpus/<target>/ in the build folder (kept between
# runs, so later runs start from it) and crash inputs to
# fuzz-artifacts/<target>/.
function(dorvan_register_fuzzer target)
  add_dependencies(fuzz ${target})
  set(_work ${CMAKE_BINARY_DIR}/fuzz-corpus/${target})
  set(_artifacts ${CMAKE_BINARY_DIR}/fuzz-artifacts/${target})
  file(MAKE_DIRECTORY ${_work} ${_artifacts})
  set(_corpora ${_work})
  set(_seeds ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${target})
  if(IS_DIRECTORY ${_seeds})
    list(APPEND _corpora ${_seeds})
  endif()
  set(_options -max_total_time=${DORVAN_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10
      -print_final_stats=1 -create_missing_dirs=1 -artifact_prefix=${_artifacts}/)
  if(EXISTS ${PROJECT_SOURCE_DIR}/tests/fuzz/${target}.dict)
    list(APPEND _options -dict=${PROJECT_SOURCE_DIR}/tests/fuzz/${target}.dict)
  endif()
  add_test(NAME ${target} COMMAND ${target} ${_options} ${_corpora}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  math(EXPR _limit "${DORVAN_FUZZ_SECONDS} + 120")
  set_tests_properties(${target} PROPERTIES LABELS fuzz TIMEOUT ${_limit})
endfunction()

# dorvan_add_fuzzer(<name> SOURCES <code under test...> LIBS <libraries...>)
# builds tests/fuzz/<name>.cpp with the given sources and registers it.
function(dorvan_add_fuzzer name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;LIBS")
  add_executable(${name} ${PROJECT_SOURCE_DIR}/tests/fuzz/${name}.cpp ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  dorvan_fuzzer_options(${name})
  dorvan_register_fuzzer(${name})
endfunction()
