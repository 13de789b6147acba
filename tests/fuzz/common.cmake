# What every fuzz fragment shares: the `fuzz` target that builds all fuzzers
# and one ctest test per fuzzer (label `fuzz`). Each fragment includes this
# file first; the guard keeps it to one pass. The libraries are built for
# fuzzing by cmake/fuzzing.cmake.
include_guard(GLOBAL)

# Seconds each fuzzer runs as a ctest test.
set(DORVAN_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzzer runs under ctest")

if(NOT TARGET fuzz)
  add_custom_target(fuzz COMMENT "All libFuzzer targets")
endif()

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

# dorvan_add_fuzzer(<name> LIBS <libraries...> [SOURCES <helpers...>])
# builds tests/fuzz/<name>.cpp, linked with the libraries it fuzzes (the
# same targets the application links, never their sources again), and
# registers it. SOURCES are the fuzzer's own helper files, if any.
function(dorvan_add_fuzzer name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;LIBS")
  add_executable(${name} ${PROJECT_SOURCE_DIR}/tests/fuzz/${name}.cpp ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  dorvan_register_fuzzer(${name})
endfunction()
