pkg_check_modules(DORVAN_CURL REQUIRED IMPORTED_TARGET libcurl)
add_library(dorvan_platform_http STATIC ${CMAKE_CURRENT_LIST_DIR}/http_curl.cpp)
target_include_directories(dorvan_platform_http PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(dorvan_platform_http PRIVATE PkgConfig::DORVAN_CURL Threads::Threads)
dorvan_warnings(dorvan_platform_http)
add_library(dorvan_platform_http_fake STATIC ${CMAKE_CURRENT_LIST_DIR}/http_headers.cpp)
target_include_directories(dorvan_platform_http_fake PUBLIC ${PROJECT_SOURCE_DIR}/src)
dorvan_warnings(dorvan_platform_http_fake)
target_sources(dorvan_platform_http PRIVATE ${CMAKE_CURRENT_LIST_DIR}/http_headers.cpp)

dorvan_add_gtest(dorvan_platform_http_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_curl_test.cpp
  LIBS dorvan_platform_http)
