# The opener: scope check, commands, and the link-click script compiled in.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_opener_js ${CMAKE_CURRENT_BINARY_DIR}/opener_link_click_js.cpp)
add_custom_command(OUTPUT ${_opener_js}
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/embed_text.py ${_opener_js} dorvan::services::opener
          k_link_click_js=${CMAKE_CURRENT_LIST_DIR}/link_click.js
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/embed_text.py ${CMAKE_CURRENT_LIST_DIR}/link_click.js
  COMMENT "Embedding the opener's link-click script")
add_library(dorvan_opener STATIC
  ${CMAKE_CURRENT_LIST_DIR}/opener_plugin.cpp ${CMAKE_CURRENT_LIST_DIR}/scope.cpp ${_opener_js})
target_link_libraries(dorvan_opener PUBLIC dorvan_service_plugin dorvan_url dorvan_platform_launcher_interface)
dorvan_warnings(dorvan_opener)
target_link_libraries(dorvan_services INTERFACE dorvan_opener)

dorvan_add_gtest(dorvan_opener_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/opener_test.cpp
  LIBS dorvan_opener)
