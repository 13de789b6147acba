pkg_check_modules(DORVAN_CURL REQUIRED IMPORTED_TARGET libcurl)
# The interface: http.h with the header helpers (find_header), which serve
# the implementation, the fake and code that reads responses. Services link
# this; the application chooses the implementation.
add_library(dorvan_platform_http_headers STATIC ${CMAKE_CURRENT_LIST_DIR}/http_headers.cpp)
target_include_directories(dorvan_platform_http_headers PUBLIC ${PROJECT_SOURCE_DIR}/src)
dorvan_warnings(dorvan_platform_http_headers)
add_library(dorvan_platform_http_interface INTERFACE)
target_link_libraries(dorvan_platform_http_interface INTERFACE dorvan_platform_http_headers)

add_library(dorvan_platform_http STATIC ${CMAKE_CURRENT_LIST_DIR}/http_curl.cpp)
target_link_libraries(dorvan_platform_http PUBLIC dorvan_platform_http_interface PRIVATE PkgConfig::DORVAN_CURL Threads::Threads)
dorvan_warnings(dorvan_platform_http)
add_library(dorvan_platform_http_fake INTERFACE)
target_link_libraries(dorvan_platform_http_fake INTERFACE dorvan_platform_http_interface)

dorvan_add_gtest(dorvan_platform_http_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_curl_test.cpp
  LIBS dorvan_platform_http)
