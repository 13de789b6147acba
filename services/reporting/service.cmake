# Error reporting: the client (DSN, options, scopes, events), envelopes, the
# transport with its outbox, the page's `sentry` plugin and the report of a web
# process that ended.
target_sources(dorvan_services PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sentry_plugin.cpp)
target_link_libraries(dorvan_services PUBLIC dorvan_reporting)

# The client, envelopes and transport on their own, without the shell: the
# crash-reporter process links them and nothing of the page's side.
add_library(dorvan_reporting STATIC
  ${CMAKE_CURRENT_LIST_DIR}/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/envelope.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport.cpp)
target_include_directories(dorvan_reporting PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(dorvan_reporting PUBLIC dorvan_platform_http dorvan_platform_entropy dorvan_platform_signal_stack dorvan_platform_thread_priority
  dorvan_url nlohmann_json::nlohmann_json Threads::Threads)
dorvan_warnings(dorvan_reporting)

dorvan_add_gtest(dorvan_reporting_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/envelope_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/transport_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp
  LIBS dorvan_services dorvan_platform_http_fake Threads::Threads)
