# The environment the programs we start get: the process's own, less what the
# application set for itself. No fake: the layer works on the entries given.
add_library(dorvan_platform_environment STATIC ${CMAKE_CURRENT_LIST_DIR}/environment_linux.cpp)
target_include_directories(dorvan_platform_environment PUBLIC ${PROJECT_SOURCE_DIR}/src)
dorvan_warnings(dorvan_platform_environment)

dorvan_add_gtest(dorvan_platform_environment_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/environment_linux_test.cpp
  LIBS dorvan_platform_environment)
