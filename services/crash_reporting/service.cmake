target_sources(dorvan_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/crash_reporting_plugin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_reporting.cpp)
