# Process control: exit and restart, and the relaunch after the event loop.
# A restart leaves the start's link arguments out, as the deep-link service
# recognises them.
add_library(dorvan_process STATIC ${CMAKE_CURRENT_LIST_DIR}/process.cpp)
target_link_libraries(dorvan_process PUBLIC dorvan_service_plugin dorvan_deep_link dorvan_platform_launcher_interface)
dorvan_warnings(dorvan_process)
target_link_libraries(dorvan_services INTERFACE dorvan_process)

dorvan_add_gtest(dorvan_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
  LIBS dorvan_process)
