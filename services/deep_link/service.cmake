target_sources(dorvan_services PRIVATE ${CMAKE_CURRENT_LIST_DIR}/deep_link.cpp)
