# libFuzzer targets for the URL library (clang only). The library sources are
# compiled into each fuzzer with the sanitizers on.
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
  target_compile_options(${_fuzz}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(${_fuzz}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${_fuzz}_fuzz PRIVATE PkgConfig::LIBIDN2_FUZZ)
endforeach()
