target_sources(dorvan_services PRIVATE ${CMAKE_CURRENT_LIST_DIR}/web_auth_plugin.cpp)
