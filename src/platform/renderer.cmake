# Which renderer the toolkit draws windows with. No fake: the layer decides
# from the environment and the device folder it is given.
add_library(dorvan_platform_renderer STATIC ${CMAKE_CURRENT_LIST_DIR}/renderer_linux.cpp)
target_include_directories(dorvan_platform_renderer PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(dorvan_platform_renderer PRIVATE dorvan_platform_environment)
dorvan_warnings(dorvan_platform_renderer)

dorvan_add_gtest(dorvan_platform_renderer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/renderer_linux_test.cpp
  LIBS dorvan_platform_renderer)
