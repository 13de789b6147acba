# Reading a stopped process (threads, registers, memory, /proc files): the
# ptrace-based Linux implementation and an in-memory fake.
add_library(dorvan_platform_process_reader STATIC ${CMAKE_CURRENT_LIST_DIR}/process_reader_linux.cpp)
target_include_directories(dorvan_platform_process_reader PUBLIC ${PROJECT_SOURCE_DIR}/src)
dorvan_warnings(dorvan_platform_process_reader)
add_library(dorvan_platform_process_reader_fake INTERFACE)
target_include_directories(dorvan_platform_process_reader_fake INTERFACE ${PROJECT_SOURCE_DIR}/src)
