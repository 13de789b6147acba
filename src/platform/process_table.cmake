# The process table (children, their programs, SIGKILL): the /proc-based
# Linux implementation and an in-memory fake.
add_library(dorvan_platform_process_table STATIC ${CMAKE_CURRENT_LIST_DIR}/process_table_linux.cpp)
target_include_directories(dorvan_platform_process_table PUBLIC ${PROJECT_SOURCE_DIR}/src)
dorvan_warnings(dorvan_platform_process_table)
add_library(dorvan_platform_process_table_fake INTERFACE)
target_include_directories(dorvan_platform_process_table_fake INTERFACE ${PROJECT_SOURCE_DIR}/src)

dorvan_add_gtest(dorvan_platform_process_table_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_table_linux_test.cpp
  LIBS dorvan_platform_process_table)
