# An alternate signal stack for each thread the application starts. No fake:
# the layer only prepares the thread it runs on.
add_library(dorvan_platform_signal_stack STATIC ${CMAKE_CURRENT_LIST_DIR}/signal_stack_linux.cpp)
target_include_directories(dorvan_platform_signal_stack PUBLIC ${PROJECT_SOURCE_DIR}/src)
dorvan_warnings(dorvan_platform_signal_stack)
