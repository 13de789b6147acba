# Scheduling for threads that do background work. No fake: the layer only
# changes the thread it runs on.
add_library(dorvan_platform_thread_priority STATIC ${CMAKE_CURRENT_LIST_DIR}/thread_priority_linux.cpp)
target_include_directories(dorvan_platform_thread_priority PUBLIC ${PROJECT_SOURCE_DIR}/src)
dorvan_warnings(dorvan_platform_thread_priority)

dorvan_add_gtest(dorvan_platform_thread_priority_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_priority_linux_test.cpp
  LIBS dorvan_platform_thread_priority)
