# The running instance on the session bus: the interface, the Linux
# implementation (GDBus) and a recording fake (header only).
add_library(dorvan_platform_instance_interface INTERFACE)
target_include_directories(dorvan_platform_instance_interface INTERFACE ${PROJECT_SOURCE_DIR}/src)

if(NOT TARGET PkgConfig::DORVAN_GIO)
  pkg_check_modules(DORVAN_GIO REQUIRED IMPORTED_TARGET gio-2.0)
endif()
add_library(dorvan_platform_instance STATIC ${CMAKE_CURRENT_LIST_DIR}/instance_linux.cpp)
target_link_libraries(dorvan_platform_instance PUBLIC dorvan_platform_instance_interface PRIVATE PkgConfig::DORVAN_GIO)
dorvan_warnings(dorvan_platform_instance)

dorvan_add_gtest(dorvan_platform_instance_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/instance_linux_test.cpp
  LIBS dorvan_platform_instance PkgConfig::DORVAN_GIO)
