# Opening addresses and files, the file manager, and new processes: the
# interface, the Linux implementation (posix_spawn, which reports the errno
# of a start that failed; the session bus) and a recording fake (header only).
add_library(dorvan_platform_launcher_interface INTERFACE)
target_include_directories(dorvan_platform_launcher_interface INTERFACE ${PROJECT_SOURCE_DIR}/src)

pkg_check_modules(DORVAN_GIO REQUIRED IMPORTED_TARGET gio-2.0)
add_library(dorvan_platform_launcher STATIC ${CMAKE_CURRENT_LIST_DIR}/launcher_linux.cpp)
target_link_libraries(dorvan_platform_launcher PUBLIC dorvan_platform_launcher_interface PRIVATE PkgConfig::DORVAN_GIO dorvan_platform_environment)
if(DORVAN_TEST_HOOKS)
  target_compile_definitions(dorvan_platform_launcher PRIVATE DORVAN_TEST_HOOKS=1)
endif()
dorvan_warnings(dorvan_platform_launcher)

dorvan_add_gtest(dorvan_platform_launcher_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_linux_test.cpp
  LIBS dorvan_platform_launcher dorvan_platform_environment)
