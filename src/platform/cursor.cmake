# Cursor layer: the interface alone (what pointer_lock links), the X11
# implementation and the recording fake.
add_library(dorvan_platform_cursor_interface INTERFACE)
target_include_directories(dorvan_platform_cursor_interface INTERFACE ${PROJECT_SOURCE_DIR}/src)

pkg_check_modules(DORVAN_CURSOR_X11 REQUIRED IMPORTED_TARGET x11 xfixes xi)

add_library(dorvan_platform_cursor STATIC ${CMAKE_CURRENT_LIST_DIR}/cursor_x11.cpp)
target_link_libraries(dorvan_platform_cursor
  PUBLIC dorvan_platform_cursor_interface
  PRIVATE PkgConfig::DORVAN_CURSOR_X11 Threads::Threads)
dorvan_warnings(dorvan_platform_cursor)

add_library(dorvan_platform_cursor_fake STATIC ${CMAKE_CURRENT_LIST_DIR}/cursor_fake.cpp)
target_link_libraries(dorvan_platform_cursor_fake PUBLIC dorvan_platform_cursor_interface)
dorvan_warnings(dorvan_platform_cursor_fake)

# Against a real X server: its own Xvfb unless DISPLAY is set. Labelled x11,
# not unit, since it needs Xvfb and xdotool.
if(DORVAN_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(dorvan_platform_cursor_x11_test ${CMAKE_CURRENT_LIST_DIR}/cursor_x11_test.cpp)
  target_link_libraries(dorvan_platform_cursor_x11_test PRIVATE
    dorvan_platform_cursor PkgConfig::DORVAN_CURSOR_X11 dorvan_test_support GTest::gtest GTest::gtest_main)
  dorvan_warnings(dorvan_platform_cursor_x11_test)
  gtest_discover_tests(dorvan_platform_cursor_x11_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS x11 TIMEOUT 120)
endif()
