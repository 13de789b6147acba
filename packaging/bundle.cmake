# The Linux release bundle: `cmake --install` lays it out in one folder, and
# CPack's TGZ generator packs that folder as the release archive (one
# top-level folder named after the package, version and architecture):
#
#   dorvan-builder-<version>-linux-<arch>/
#     dorvan-builder             the executable
#     libdorvan-builder.so       the application module it loads
#     libdorvan-builder-reporter.so  the module its crash reporter loads
#     dorvan-builder.desktop     desktop entry (install.sh fills in the path)
#     icons/<size>.png, icons/scalable.svg
#     install.sh, uninstall.sh   register / unregister for the current user
#
# An update replaces the whole folder; a restart starts the executable at the
# same path.

include_guard(GLOBAL)

install(TARGETS dorvan-builder RUNTIME DESTINATION .)
install(TARGETS dorvan_app_module dorvan_reporter_module LIBRARY DESTINATION .)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/linux/dorvan-builder.desktop DESTINATION .)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/linux/install.sh ${CMAKE_CURRENT_LIST_DIR}/linux/uninstall.sh
        DESTINATION .)
foreach(pair IN ITEMS "32x32.png;32" "128x128.png;128" "128x128@2x.png;256")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${DORVAN_ICONS_DIR}/${file} DESTINATION icons RENAME ${size}.png)
endforeach()
install(FILES ${DORVAN_ICON_SOURCE} DESTINATION icons RENAME scalable.svg)

include(${CMAKE_CURRENT_LIST_DIR}/debug_files.cmake)
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME dorvan-builder)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
