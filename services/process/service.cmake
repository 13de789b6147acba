# Process control: exit and restart, and the relaunch after the event loop.
target_sources(dorvan_services PRIVATE ${CMAKE_CURRENT_LIST_DIR}/process.cpp)

dorvan_add_gtest(dorvan_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
  LIBS dorvan_services)
