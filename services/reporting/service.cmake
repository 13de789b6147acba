# Error reporting. dorvan_reporting: the client (DSN, options, scopes,
# events), envelopes and the transport with its outbox, without the shell, so
# that the crash-reporter process links it and nothing of the page's side; it
# sends through the HTTP client the application hands it.
add_library(dorvan_reporting STATIC
  ${CMAKE_CURRENT_LIST_DIR}/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/envelope.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rate_limits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport.cpp)
target_include_directories(dorvan_reporting PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(dorvan_reporting PUBLIC dorvan_platform_http_interface dorvan_platform_file dorvan_platform_entropy dorvan_platform_signal_stack dorvan_platform_thread_priority
  dorvan_url nlohmann_json::nlohmann_json Threads::Threads)
dorvan_warnings(dorvan_reporting)

# A page's event rewritten from its JSON text (simdjson's on-demand reader), on
# the page's side only: the crash-reporter process never reads one.
find_package(simdjson REQUIRED)
add_library(dorvan_reporting_page_event STATIC ${CMAKE_CURRENT_LIST_DIR}/page_event.cpp)
target_link_libraries(dorvan_reporting_page_event PUBLIC dorvan_reporting PRIVATE simdjson::simdjson)
dorvan_warnings(dorvan_reporting_page_event)

# The page's `sentry` plugin and the report of a web process that ended, on
# top of the client.
add_library(dorvan_reporting_plugin STATIC ${CMAKE_CURRENT_LIST_DIR}/sentry_plugin.cpp)
target_link_libraries(dorvan_reporting_plugin PUBLIC dorvan_reporting dorvan_reporting_page_event dorvan_service_plugin)
dorvan_warnings(dorvan_reporting_plugin)
target_link_libraries(dorvan_services INTERFACE dorvan_reporting_plugin)

dorvan_add_gtest(dorvan_reporting_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/envelope_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/dsn_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/network_settings_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/rate_limits_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/outbox_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/page_event_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp
  LIBS dorvan_reporting_plugin dorvan_platform_http dorvan_platform_http_fake Threads::Threads)
