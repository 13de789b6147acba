# How the process's allocator hands memory back. No fake: the layer only
# changes the process it runs in.
add_library(dorvan_platform_memory STATIC ${CMAKE_CURRENT_LIST_DIR}/memory_linux.cpp)
target_include_directories(dorvan_platform_memory PUBLIC ${PROJECT_SOURCE_DIR}/src)
dorvan_warnings(dorvan_platform_memory)

dorvan_add_gtest(dorvan_platform_memory_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_linux_test.cpp
  LIBS dorvan_platform_memory)
