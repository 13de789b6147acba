# Whole writes and files that take their name only when whole: the Linux
# system calls, the writing built on them, and a recording fake that can
# interrupt, shorten or fail any call (header only).
add_library(dorvan_platform_file STATIC ${CMAKE_CURRENT_LIST_DIR}/file.cpp ${CMAKE_CURRENT_LIST_DIR}/file_linux.cpp)
target_include_directories(dorvan_platform_file PUBLIC ${PROJECT_SOURCE_DIR}/src)
dorvan_warnings(dorvan_platform_file)
add_library(dorvan_platform_file_fake INTERFACE)
target_link_libraries(dorvan_platform_file_fake INTERFACE dorvan_platform_file)

dorvan_add_gtest(dorvan_platform_system_layers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_layers_test.cpp
  LIBS dorvan_platform_file dorvan_platform_disk dorvan_platform_entropy)
