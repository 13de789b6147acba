# Debug files of the release bundle. The bundle ships its executable and both
# modules stripped (CPACK_STRIP_FILES); their debug information is kept
# beside it, one file per binary named by the binary's GNU build id:
#
#   dorvan-builder-<version>-linux-<arch>-debug/
#     .build-id/<first two hex digits>/<the other 38>.debug
#
# the layout that debuggers (debug-file-directory, debug-file-search-paths)
# and the error service's debug-file upload read. Stripping keeps the build
# id, so each file matches the stripped binary and the modules a minidump
# names. Installing (cmake --install, or CPack's run of it) copies the debug
# sections out of the unstripped build output into <build>/debug-files/; once
# CPack has packed the release archive, the same run packs that folder as
# <release archive name>-debug.tar.gz beside it.

include_guard(GLOBAL)

set(DORVAN_DEBUG_FILES_DIR ${CMAKE_BINARY_DIR}/debug-files)

install(CODE "
  set(dorvan_debug_dir \"${DORVAN_DEBUG_FILES_DIR}\")
  set(dorvan_binaries \"$<TARGET_FILE:dorvan-builder>;$<TARGET_FILE:dorvan_app_module>;$<TARGET_FILE:dorvan_reporter_module>\")
  set(dorvan_objcopy \"${CMAKE_OBJCOPY}\")
  set(dorvan_readelf \"${CMAKE_READELF}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/extract_debug_files.cmake\")
")

list(APPEND CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/pack_debug_files.cmake)
set(CPACK_DORVAN_DEBUG_FILES_DIR ${DORVAN_DEBUG_FILES_DIR})
