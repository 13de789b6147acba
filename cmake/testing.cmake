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
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    DORVAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    DORVAN_REFERENCE_DIR="${PROJECT_SOURCE_DIR}/../shared/reference")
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
    DORVAN_REFERENCE_DIR="${PROJECT_SOURCE_DIR}/../shared/reference")
endfunction()
