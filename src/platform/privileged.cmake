add_library(dorvan_platform_privileged STATIC
  ${CMAKE_CURRENT_LIST_DIR}/privileged_linux.cpp ${CMAKE_CURRENT_LIST_DIR}/privileged_quote.cpp)
target_include_directories(dorvan_platform_privileged PUBLIC ${PROJECT_SOURCE_DIR}/src)
dorvan_warnings(dorvan_platform_privileged)
add_library(dorvan_platform_privileged_fake STATIC ${CMAKE_CURRENT_LIST_DIR}/privileged_quote.cpp)
target_include_directories(dorvan_platform_privileged_fake PUBLIC ${PROJECT_SOURCE_DIR}/src)
dorvan_warnings(dorvan_platform_privileged_fake)
