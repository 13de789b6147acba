# The Linux release bundle: one folder, laid out by the install component
# `bundle` (`cmake --install <build> --component bundle --prefix <folder>`),
# which a plain `cmake --install` leaves out (that one lays out the Linux
# package layout of package.cmake). CPack's TGZ generator, the default of
# `cpack`, packs this component as the release archive (one top-level folder
# named after the package, version and architecture):
#
#   dorvan-builder-<version>-linux-<arch>/
#     .dorvan-bundle             the bundle record (see below)
#     dorvan-builder             the executable
#     libdorvan-builder.so       the application module it loads
#     libdorvan-builder-reporter.so  the module its crash reporter loads
#     libdorvan-builder-http.so  the HTTP client's module, which the other two
#                                load at their first request
#     web-process/libdorvan-builder-web.so  the page bridge's module, which the
#                                webview loads into its web processes
#     dorvan-builder.desktop     desktop entry (install.sh fills in the path)
#     <identifier>.metainfo.xml  AppStream metadata
#     icons/<size>.png, icons/scalable.svg
#     install.sh, uninstall.sh   register / unregister for the current user
#
# An update replaces the whole folder; a restart starts the executable at the
# same path. The updater replaces only a folder that holds the bundle record,
# a UTF-8 text of exactly two lines:
#
#   identifier=<bundle identifier>
#   version=<version>
#
# and the release tool (tools/make_release.py) checks it in every archive.

include_guard(GLOBAL)

# The package layout and its Debian package settings.
include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)

set(DORVAN_BUNDLE_RECORD ${CMAKE_BINARY_DIR}/packaging/dorvan-bundle)
file(CONFIGURE OUTPUT ${DORVAN_BUNDLE_RECORD}
     CONTENT "identifier=${DORVAN_APP_IDENTIFIER}\nversion=${PROJECT_VERSION}\n" @ONLY)

install(TARGETS dorvan-builder RUNTIME DESTINATION . COMPONENT bundle EXCLUDE_FROM_ALL)
install(TARGETS dorvan_app_module dorvan_reporter_module dorvan_http_module LIBRARY DESTINATION . COMPONENT bundle
        EXCLUDE_FROM_ALL)
install(TARGETS dorvan_web_process_module LIBRARY DESTINATION web-process COMPONENT bundle EXCLUDE_FROM_ALL)
install(FILES ${DORVAN_BUNDLE_RECORD} DESTINATION . RENAME .dorvan-bundle COMPONENT bundle EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/linux/dorvan-builder.desktop ${DORVAN_METAINFO_FILE}
        DESTINATION . COMPONENT bundle EXCLUDE_FROM_ALL)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/linux/install.sh ${CMAKE_CURRENT_LIST_DIR}/linux/uninstall.sh
        DESTINATION . COMPONENT bundle EXCLUDE_FROM_ALL)
foreach(pair IN ITEMS "32x32.png;32" "128x128.png;128" "128x128@2x.png;256")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${DORVAN_ICONS_DIR}/${file} DESTINATION icons RENAME ${size}.png COMPONENT bundle EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${DORVAN_ICON_SOURCE} DESTINATION icons RENAME scalable.svg COMPONENT bundle EXCLUDE_FROM_ALL)

include(${CMAKE_CURRENT_LIST_DIR}/debug_files.cmake)
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME dorvan-builder)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
# Which install component each generator packs: the archive the bundle, the
# Debian package the package layout under /usr.
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack_project.cmake.in ${CMAKE_BINARY_DIR}/packaging/cpack_project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/cpack_project.cmake)
include(CPack)
