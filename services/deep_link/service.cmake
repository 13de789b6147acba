add_library(dorvan_deep_link STATIC ${CMAKE_CURRENT_LIST_DIR}/deep_link.cpp)
target_link_libraries(dorvan_deep_link PUBLIC dorvan_service_plugin dorvan_url)
dorvan_warnings(dorvan_deep_link)
target_link_libraries(dorvan_services INTERFACE dorvan_deep_link)

dorvan_add_gtest(dorvan_deep_link_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/deep_link_test.cpp
  LIBS dorvan_deep_link dorvan_web_auth)
