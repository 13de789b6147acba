# The file of the binary that holds the calling code (dladdr). A static
# library: each binary that links it finds itself.
add_library(dorvan_platform_this_binary STATIC ${CMAKE_CURRENT_LIST_DIR}/this_binary_linux.cpp)
target_include_directories(dorvan_platform_this_binary PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(dorvan_platform_this_binary PRIVATE ${CMAKE_DL_LIBS})
dorvan_warnings(dorvan_platform_this_binary)
