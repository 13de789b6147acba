# libFuzzer targets for the URL library (clang only). The library sources are
# compiled into each fuzzer with the sanitizers on.
#
# libstdc++ 12 offers std::expected only when __cpp_concepts >= 202002; clang
# up to 18 reports 201907 although clang 16 and later implement what
# <expected> needs (conditionally trivial special members). clang 14 does
# not: build the fuzzers with clang 16 (-DCMAKE_CXX_COMPILER=clang++-16).
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
pkg_check_modules(LIBIDN2_FUZZ REQUIRED IMPORTED_TARGET libidn2)
set(_dorvan_url_fuzz_sources
  ${PROJECT_SOURCE_DIR}/src/url/url.cpp
  ${PROJECT_SOURCE_DIR}/src/url/idna.cpp
  ${PROJECT_SOURCE_DIR}/src/url/regex.cpp
  ${PROJECT_SOURCE_DIR}/src/url/url_pattern.cpp
  ${PROJECT_SOURCE_DIR}/src/url/glob.cpp)
foreach(_fuzz url url_pattern)
  add_executable(${_fuzz}_fuzz ${CMAKE_CURRENT_LIST_DIR}/${_fuzz}_fuzz.cpp ${_dorvan_url_fuzz_sources})
  target_include_directories(${_fuzz}_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${_fuzz}_fuzz PRIVATE
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    target_compile_options(${_fuzz}_fuzz PRIVATE
      -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
  endif()
  target_link_options(${_fuzz}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${_fuzz}_fuzz PRIVATE PkgConfig::LIBIDN2_FUZZ)
  dorvan_register_fuzzer(${_fuzz}_fuzz)
endforeach()
