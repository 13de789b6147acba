# The loader of the HTTP module (http_module.h): what a binary links to make
# HTTP clients without loading libcurl. The module itself
# (libdorvan-builder-http.so, from http_module_entry.cpp with the libcurl
# client and the TLS set-up) is one of the program's files, in
# app/CMakeLists.txt.
add_library(dorvan_platform_http_module STATIC ${CMAKE_CURRENT_LIST_DIR}/http_module.cpp)
target_link_libraries(dorvan_platform_http_module PUBLIC dorvan_platform_http_interface
  PRIVATE dorvan_platform_this_binary ${CMAKE_DL_LIBS})
# The loader and the module accept each other only from the same build; both
# link this.
add_library(dorvan_platform_http_module_build INTERFACE)
target_compile_definitions(dorvan_platform_http_module_build INTERFACE DORVAN_HTTP_MODULE_BUILD="${PROJECT_VERSION}")
target_link_libraries(dorvan_platform_http_module PRIVATE dorvan_platform_http_module_build)
dorvan_warnings(dorvan_platform_http_module)

if(DORVAN_BUILD_TESTS)
  # Two modules the loader must refuse: one without the entry, one whose
  # entry names another build.
  foreach(kind IN ITEMS without_entry other_build)
    add_library(dorvan_http_module_test_${kind} MODULE ${CMAKE_CURRENT_LIST_DIR}/http_module_test_module.cpp)
    target_include_directories(dorvan_http_module_test_${kind} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    set_target_properties(dorvan_http_module_test_${kind} PROPERTIES CXX_VISIBILITY_PRESET hidden)
    dorvan_warnings(dorvan_http_module_test_${kind})
  endforeach()
  target_compile_definitions(dorvan_http_module_test_other_build PRIVATE DORVAN_TEST_MODULE_ENTRY=1)
endif()

dorvan_add_gtest(dorvan_platform_http_module_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_module_test.cpp
  LIBS dorvan_platform_http_module)
if(TARGET dorvan_platform_http_module_test)
  add_dependencies(dorvan_platform_http_module_test dorvan_http_module
    dorvan_http_module_test_without_entry dorvan_http_module_test_other_build)
  target_compile_definitions(dorvan_platform_http_module_test PRIVATE
    DORVAN_HTTP_MODULE_FILE="$<TARGET_FILE:dorvan_http_module>"
    DORVAN_TEST_MODULE_WITHOUT_ENTRY="$<TARGET_FILE:dorvan_http_module_test_without_entry>"
    DORVAN_TEST_MODULE_OTHER_BUILD="$<TARGET_FILE:dorvan_http_module_test_other_build>")
endif()
