# The URL reference data (the WHATWG URL and URL Pattern test files) that the
# URL tests and the URL benchmark read; kept outside the repository.
set(DORVAN_REFERENCE_DIR "${PROJECT_SOURCE_DIR}/../shared/reference" CACHE PATH
  "Folder holding urltestdata.json, urlpatterntestdata.json and toascii.json for the URL tests and benchmark")
if(DORVAN_BUILD_TESTS OR DORVAN_BUILD_BENCH)
  foreach(_file urltestdata.json urlpatterntestdata.json toascii.json)
    if(NOT EXISTS "${DORVAN_REFERENCE_DIR}/${_file}")
      message(FATAL_ERROR "DORVAN_REFERENCE_DIR (${DORVAN_REFERENCE_DIR}) holds no ${_file}: the URL tests and "
        "benchmark read it. Pass -DDORVAN_REFERENCE_DIR=<folder with the URL reference data>, or turn "
        "DORVAN_BUILD_TESTS and DORVAN_BUILD_BENCH off.")
    endif()
  endforeach()
endif()

# dorvan_add_gtest(<name> SOURCES <files...> LIBS <targets...>)
# Builds one GoogleTest executable and registers each of its tests with ctest.
function(dorvan_add_gtest name)
  if(NOT DORVAN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} dorvan_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    DORVAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    DORVAN_REFERENCE_DIR="${DORVAN_REFERENCE_DIR}")
  dorvan_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT 120)
endfunction()

# dorvan_add_benchmark(<name> SOURCES <files...> LIBS <targets...>)
function(dorvan_add_benchmark name)
  if(NOT DORVAN_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE
    DORVAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    DORVAN_REFERENCE_DIR="${DORVAN_REFERENCE_DIR}")
endfunction()
