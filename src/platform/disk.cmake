# Free space, advisory locks and syncing: the Linux implementation and a
# recording fake (header only).
add_library(dorvan_platform_disk STATIC ${CMAKE_CURRENT_LIST_DIR}/disk_linux.cpp)
target_include_directories(dorvan_platform_disk PUBLIC ${PROJECT_SOURCE_DIR}/src)
dorvan_warnings(dorvan_platform_disk)
