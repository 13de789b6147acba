# Debug files of the release bundle. The bundle ships its executable and its
# modules stripped (CPACK_STRIP_FILES); their debug information is kept
# beside it, one file per binary named by the binary's GNU build id:
#
#   dorvan-builder-<version>-linux-<arch>-debug/
#     .build-id/<first two hex digits>/<the other 38>.debug
#
# the layout that debuggers (debug-file-directory, debug-file-search-paths)
# and the error service's debug-file upload read. Stripping keeps the build
# id, so each file matches the stripped binary and the modules a minidump
# names. Both steps run inside CPack, whatever the install layout: once the
# bundle is staged (and stripped), the debug sections are copied out of the
# unstripped build output into <build>/debug-files/ and each staged binary
# gets a debug link to its file; once the release archive is made, that
# folder is packed as <release archive name>-debug.tar.gz beside it.

include_guard(GLOBAL)

file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/debug-files.list
     CONTENT "$<TARGET_FILE:dorvan-builder>;$<TARGET_FILE:dorvan_app_module>;$<TARGET_FILE:dorvan_reporter_module>;$<TARGET_FILE:dorvan_http_module>;$<TARGET_FILE:dorvan_web_process_module>")
set(CPACK_DORVAN_DEBUG_BINARIES_LIST ${CMAKE_BINARY_DIR}/debug-files.list)
set(CPACK_DORVAN_DEBUG_FILES_DIR ${CMAKE_BINARY_DIR}/debug-files)
set(CPACK_DORVAN_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_DORVAN_READELF ${CMAKE_READELF})
list(APPEND CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/extract_debug_files.cmake)
list(APPEND CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/pack_debug_files.cmake)
