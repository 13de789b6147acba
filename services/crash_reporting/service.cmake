target_sources(dorvan_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/crash_reporting_plugin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_reporting.cpp
  ${CMAKE_CURRENT_LIST_DIR}/envelope.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport.cpp)
target_link_libraries(dorvan_services PUBLIC dorvan_platform_http dorvan_platform_entropy)

dorvan_add_gtest(dorvan_crash_reporting_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/envelope_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/transport_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/crash_reporting_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_server.cpp
  LIBS dorvan_services dorvan_platform_http_fake Threads::Threads)
