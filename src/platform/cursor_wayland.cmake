# Cursor layer, Wayland half: the implementation on the toolkit's Wayland
# connection and the choice between it and the X11 one by the toolkit's
# display. Both join dorvan_platform_cursor, the Linux implementation. The
# protocol code is generated from the XML descriptions Debian's
# wayland-protocols installs.
pkg_check_modules(DORVAN_CURSOR_WAYLAND REQUIRED IMPORTED_TARGET gtk4 gtk4-wayland wayland-client)
# Global: the test client of the end-to-end tests links it too.
pkg_check_modules(DORVAN_WAYLAND_CLIENT REQUIRED IMPORTED_TARGET GLOBAL wayland-client)
pkg_get_variable(DORVAN_WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
pkg_get_variable(DORVAN_WAYLAND_SCANNER wayland-scanner wayland_scanner)
if(NOT DORVAN_WAYLAND_PROTOCOLS_DIR OR NOT DORVAN_WAYLAND_SCANNER)
  message(FATAL_ERROR "wayland-protocols and wayland-scanner are needed (scripts/setup installs them)")
endif()
set(DORVAN_WAYLAND_SCANNER ${DORVAN_WAYLAND_SCANNER} CACHE INTERNAL "wayland-scanner, for dorvan_wayland_protocol")

# dorvan_wayland_protocol(<library> <xml>...): a static library with the
# client code of each protocol description, its header on the include path.
function(dorvan_wayland_protocol library)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols/${library})
  set(_sources)
  foreach(_xml IN LISTS ARGN)
    get_filename_component(_name ${_xml} NAME_WE)
    add_custom_command(
      OUTPUT ${_dir}/${_name}-client-protocol.h ${_dir}/${_name}-protocol.c
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
      COMMAND ${DORVAN_WAYLAND_SCANNER} client-header ${_xml} ${_dir}/${_name}-client-protocol.h
      COMMAND ${DORVAN_WAYLAND_SCANNER} private-code ${_xml} ${_dir}/${_name}-protocol.c
      DEPENDS ${_xml}
      COMMENT "Generating the Wayland protocol code of ${_name}"
      VERBATIM)
    list(APPEND _sources ${_dir}/${_name}-client-protocol.h ${_dir}/${_name}-protocol.c)
  endforeach()
  add_library(${library} STATIC ${_sources})
  target_include_directories(${library} PUBLIC ${_dir})
  target_link_libraries(${library} PUBLIC PkgConfig::DORVAN_WAYLAND_CLIENT)
  set_target_properties(${library} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

dorvan_wayland_protocol(dorvan_wayland_cursor_protocols
  ${DORVAN_WAYLAND_PROTOCOLS_DIR}/unstable/pointer-constraints/pointer-constraints-unstable-v1.xml
  ${DORVAN_WAYLAND_PROTOCOLS_DIR}/unstable/relative-pointer/relative-pointer-unstable-v1.xml)

target_sources(dorvan_platform_cursor PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cursor_wayland.cpp ${CMAKE_CURRENT_LIST_DIR}/cursor_toolkit.cpp)
target_link_libraries(dorvan_platform_cursor PRIVATE dorvan_wayland_cursor_protocols PkgConfig::DORVAN_CURSOR_WAYLAND)

# Against a real compositor: the test runs inside a headless sway session of
# its own started by the end-to-end harness, with the virtual pointer client
# of tests/. Labelled wayland, not unit.
if(DORVAN_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_executable(dorvan_platform_cursor_wayland_test ${CMAKE_CURRENT_LIST_DIR}/cursor_wayland_test.cpp)
  target_link_libraries(dorvan_platform_cursor_wayland_test PRIVATE
    dorvan_platform_cursor PkgConfig::DORVAN_CURSOR_WAYLAND GTest::gtest GTest::gtest_main)
  dorvan_warnings(dorvan_platform_cursor_wayland_test)
  add_test(NAME wayland_cursor
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/harness/wayland.py run
            $<TARGET_FILE:dorvan_platform_cursor_wayland_test>)
  set_tests_properties(wayland_cursor PROPERTIES
    LABELS wayland RUN_SERIAL ON TIMEOUT 180
    ENVIRONMENT "DORVAN_VIRTUAL_POINTER=$<TARGET_FILE:dorvan_virtual_pointer>;PYTHONDONTWRITEBYTECODE=1")
endif()
