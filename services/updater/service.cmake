# Signed in-place updates: the release manifest, minisign verification
# (libsodium), unpacking (libarchive) and the `updater` plugin.
pkg_check_modules(DORVAN_SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(DORVAN_LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)

# The swap that ends an install and the executable's install role, which
# runs it with administrator rights: the bundle record, the work folders and
# the exchange, without the archive code, so that the executable links it.
add_library(dorvan_updater_swap STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bundle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/work_folder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install_role.cpp)
target_include_directories(dorvan_updater_swap PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(dorvan_updater_swap PUBLIC dorvan_semver dorvan_platform_disk)
dorvan_warnings(dorvan_updater_swap)

add_library(dorvan_updater_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/minisign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/release.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update.cpp)
target_include_directories(dorvan_updater_core PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(dorvan_updater_core
  PUBLIC dorvan_updater_swap dorvan_shell_core dorvan_semver dorvan_url dorvan_platform_http_interface
         dorvan_platform_disk dorvan_platform_file
  PRIVATE PkgConfig::DORVAN_SODIUM PkgConfig::DORVAN_LIBARCHIVE)
target_compile_definitions(dorvan_updater_core PRIVATE
  DORVAN_UPDATER_OS="linux"
  DORVAN_UPDATER_ARCH="${CMAKE_SYSTEM_PROCESSOR}"
  DORVAN_UPDATER_BUNDLE_KIND="app"
  DORVAN_UPDATER_VERSION="${PROJECT_VERSION}")
dorvan_warnings(dorvan_updater_core)

# The `updater` plugin: it downloads through the HTTP client and runs the
# privileged step through the runner that the application hands it.
add_library(dorvan_updater STATIC ${CMAKE_CURRENT_LIST_DIR}/updater.cpp)
target_link_libraries(dorvan_updater PUBLIC dorvan_updater_core dorvan_service_plugin dorvan_platform_http_interface
  dorvan_platform_privileged_interface)
dorvan_warnings(dorvan_updater)
target_link_libraries(dorvan_services INTERFACE dorvan_updater)

# The update tests fetch from an HTTPS server on loopback through the real client.
dorvan_add_gtest(dorvan_updater_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/release_test.cpp ${CMAKE_CURRENT_LIST_DIR}/minisign_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/install_test.cpp ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp
  LIBS dorvan_updater dorvan_platform_http dorvan_platform_privileged_fake PkgConfig::DORVAN_LIBARCHIVE)

# Preloaded by a test: logs the sync and rename calls of an install.
if(DORVAN_BUILD_TESTS)
  add_library(dorvan_sync_shim MODULE ${CMAKE_CURRENT_LIST_DIR}/testing/sync_shim.c)
  target_link_libraries(dorvan_sync_shim PRIVATE ${CMAKE_DL_LIBS})
  if(TARGET dorvan_updater_test)
    add_dependencies(dorvan_updater_test dorvan_sync_shim)
    target_compile_definitions(dorvan_updater_test PRIVATE DORVAN_SYNC_SHIM="$<TARGET_FILE:dorvan_sync_shim>")
    # The install role is run as the executable that the prompt starts.
    add_dependencies(dorvan_updater_test dorvan-builder)
    target_compile_definitions(dorvan_updater_test PRIVATE DORVAN_EXECUTABLE="$<TARGET_FILE:dorvan-builder>")
  endif()
endif()
