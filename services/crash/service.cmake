# Native crash capture. dorvan_crash: the signal handler that starts the
# crash-reporter process and hands it a crashed process.
add_library(dorvan_crash STATIC ${CMAKE_CURRENT_LIST_DIR}/crash_handler.cpp)
target_link_libraries(dorvan_crash PUBLIC dorvan_crash_reporter dorvan_shell_core dorvan_platform_signal_stack
  dorvan_platform_entropy)
dorvan_warnings(dorvan_crash)
target_link_libraries(dorvan_services INTERFACE dorvan_crash)

# The crash-reporter process's side on its own (its server and the step that
# hands a dump to the reporting client, through services/reporting/client.h
# only), without the shell: the reporter's module links only this.
add_library(dorvan_crash_reporter STATIC
  ${CMAKE_CURRENT_LIST_DIR}/crash_reporter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_report.cpp)
target_include_directories(dorvan_crash_reporter PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(dorvan_crash_reporter PUBLIC dorvan_reporting dorvan_platform_process_reader dorvan_minidump
  dorvan_platform_signal_stack dorvan_platform_entropy dorvan_platform_file)
dorvan_warnings(dorvan_crash_reporter)

# The crash request and the minidump writer on their own: they read a process
# only through the platform's process reader.
add_library(dorvan_minidump STATIC
  ${CMAKE_CURRENT_LIST_DIR}/crash_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/minidump_writer.cpp)
target_include_directories(dorvan_minidump PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
dorvan_warnings(dorvan_minidump)

if(DORVAN_TEST_HOOKS)
  # The test build can be told to crash (DORVAN_TEST_CRASH_AFTER_MS), its
  # reporter to fault while it writes a dump (DORVAN_TEST_DUMP_FAULT), and it
  # reports each dump it writes as a probe line.
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/crash_handler.cpp ${CMAKE_CURRENT_LIST_DIR}/crash_report.cpp
    ${CMAKE_CURRENT_LIST_DIR}/crash_reporter.cpp PROPERTIES COMPILE_DEFINITIONS DORVAN_TEST_HOOKS=1)
endif()

dorvan_add_gtest(dorvan_crash_handler_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash_handler_test.cpp
  LIBS dorvan_crash dorvan_platform_http)

dorvan_add_gtest(dorvan_minidump_writer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/minidump_writer_test.cpp
  LIBS dorvan_minidump dorvan_platform_process_reader_fake)
