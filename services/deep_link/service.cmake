target_sources(dorvan_services PRIVATE ${CMAKE_CURRENT_LIST_DIR}/deep_link.cpp)
target_link_libraries(dorvan_services PUBLIC dorvan_url)

dorvan_add_gtest(dorvan_deep_link_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/deep_link_test.cpp
  LIBS dorvan_services)
