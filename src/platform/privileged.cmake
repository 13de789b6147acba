# The interface: privileged.h with the quoting of the privileged command,
# plain logic shared by the implementation and the fake. Services link this;
# the application chooses the implementation (pkexec).
add_library(dorvan_platform_privileged_quote STATIC ${CMAKE_CURRENT_LIST_DIR}/privileged_quote.cpp)
target_include_directories(dorvan_platform_privileged_quote PUBLIC ${PROJECT_SOURCE_DIR}/src)
dorvan_warnings(dorvan_platform_privileged_quote)
add_library(dorvan_platform_privileged_interface INTERFACE)
target_link_libraries(dorvan_platform_privileged_interface INTERFACE dorvan_platform_privileged_quote)

add_library(dorvan_platform_privileged STATIC ${CMAKE_CURRENT_LIST_DIR}/privileged_linux.cpp)
target_link_libraries(dorvan_platform_privileged PUBLIC dorvan_platform_privileged_interface)
dorvan_warnings(dorvan_platform_privileged)
# The recording fake is header-only (privileged_fake.h).
add_library(dorvan_platform_privileged_fake INTERFACE)
target_link_libraries(dorvan_platform_privileged_fake INTERFACE dorvan_platform_privileged_interface)
dorvan_add_gtest(dorvan_privileged_linux_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/privileged_linux_test.cpp
  LIBS dorvan_platform_privileged)
