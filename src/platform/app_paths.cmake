# Application data directory: the interface alone (what storage_migration
# links), the XDG-based Linux implementation and a fake with a set answer.
add_library(dorvan_platform_app_paths_interface INTERFACE)
target_include_directories(dorvan_platform_app_paths_interface INTERFACE ${PROJECT_SOURCE_DIR}/src)

add_library(dorvan_platform_app_paths STATIC ${CMAKE_CURRENT_LIST_DIR}/app_paths_linux.cpp)
target_link_libraries(dorvan_platform_app_paths PUBLIC dorvan_platform_app_paths_interface)
dorvan_warnings(dorvan_platform_app_paths)

add_library(dorvan_platform_app_paths_fake STATIC ${CMAKE_CURRENT_LIST_DIR}/app_paths_fake.cpp)
target_link_libraries(dorvan_platform_app_paths_fake PUBLIC dorvan_platform_app_paths_interface)
dorvan_warnings(dorvan_platform_app_paths_fake)

dorvan_add_gtest(dorvan_platform_app_paths_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_paths_linux_test.cpp
  LIBS dorvan_platform_app_paths)
