target_sources(dorvan_services PRIVATE ${CMAKE_CURRENT_LIST_DIR}/opener_plugin.cpp)
