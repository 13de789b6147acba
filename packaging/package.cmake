# The Linux layout of `cmake --install <build> --prefix <prefix>`, which the
# Debian package (`cpack -G DEB`) is made of:
#
#   bin/dorvan-builder                         the executable
#   lib/dorvan-builder/libdorvan-builder.so    its modules, found from the
#   lib/dorvan-builder/libdorvan-builder-reporter.so   executable's own place
#   lib/dorvan-builder/libdorvan-builder-http.so   the HTTP client's module,
#                                              loaded from beside the others
#   lib/dorvan-builder/web-process/libdorvan-builder-web.so   the page bridge's
#                                              web process module
#   share/applications/dorvan-builder.desktop  menu entry, vantoro:// handler
#   share/icons/hicolor/<size>/apps/dorvan-builder.{png,svg}
#   share/metainfo/<identifier>.metainfo.xml   AppStream metadata
#   share/man/man6/dorvan-builder.6.gz
#   share/doc/dorvan-builder/{copyright,changelog.gz}
#
# These rules belong to the component `package`; the release bundle's rules
# (bundle.cmake) are left out of a plain `cmake --install`. An installation of
# this layout has no bundle record, so the application's updater leaves it to
# the package manager.
#
# The modules' folder is `lib/dorvan-builder` under every prefix (not the
# multiarch library folder): the executable looks for them at
# `../lib/dorvan-builder/` from its own folder (app/module_path.h).

include_guard(GLOBAL)
include(GNUInstallDirs)

# Folders made by the installation are 0755 whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Read by the metainfo, the bundle record, the Debian changelog and control
# file. The identity is the application's own (config/app.json); the
# packages' version must be the one the application reports.
file(READ ${PROJECT_SOURCE_DIR}/config/app.json _dorvan_app_config)
string(JSON DORVAN_APP_IDENTIFIER GET "${_dorvan_app_config}" identity identifier)
string(JSON _dorvan_app_version GET "${_dorvan_app_config}" identity version)
if(NOT _dorvan_app_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "config/app.json has version ${_dorvan_app_version}, the project ${PROJECT_VERSION}")
endif()
set(DORVAN_RELEASE_DATE_RFC2822 "Thu, 17 Dec 2026 00:00:00 +0000" CACHE STRING
    "Publication date of this version, as the Debian changelog writes it")
set(DORVAN_PACKAGE_MAINTAINER "Vantoro <packages@vantoro.app>" CACHE STRING
    "Maintainer field of the Debian package: name <address>")

# The same date as YYYY-MM-DD for the metainfo.
if(NOT DORVAN_RELEASE_DATE_RFC2822 MATCHES "^[A-Z][a-z][a-z], ([0-9][0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "DORVAN_RELEASE_DATE_RFC2822 `${DORVAN_RELEASE_DATE_RFC2822}` is not an RFC 2822 date")
endif()
set(_day ${CMAKE_MATCH_1})
set(_year ${CMAKE_MATCH_3})
set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND _months ${CMAKE_MATCH_2} _month)
if(_month LESS 0)
  message(FATAL_ERROR "DORVAN_RELEASE_DATE_RFC2822: unknown month `${CMAKE_MATCH_2}`")
endif()
math(EXPR _month "${_month} + 1")
if(_month LESS 10)
  set(_month 0${_month})
endif()
set(DORVAN_RELEASE_DATE ${_year}-${_month}-${_day})

set(dorvan_packaging_out ${CMAKE_BINARY_DIR}/packaging)
set(DORVAN_METAINFO_FILE ${dorvan_packaging_out}/${DORVAN_APP_IDENTIFIER}.metainfo.xml)
configure_file(${CMAKE_CURRENT_LIST_DIR}/linux/com.dazadozari.dorvanbuilder.metainfo.xml.in
               ${DORVAN_METAINFO_FILE} @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${dorvan_packaging_out}/changelog @ONLY)

# Debian wants the changelog and the man page compressed with gzip -9n (no
# name, no time stamp), so that the package is the same at every build.
find_program(DORVAN_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${dorvan_packaging_out}/changelog.gz ${dorvan_packaging_out}/dorvan-builder.6.gz
  COMMAND sh -c "\"$0\" -9nc \"$1\" >\"$2\"" ${DORVAN_GZIP}
          ${dorvan_packaging_out}/changelog ${dorvan_packaging_out}/changelog.gz
  COMMAND sh -c "\"$0\" -9nc \"$1\" >\"$2\"" ${DORVAN_GZIP}
          ${CMAKE_CURRENT_LIST_DIR}/debian/dorvan-builder.6 ${dorvan_packaging_out}/dorvan-builder.6.gz
  DEPENDS ${dorvan_packaging_out}/changelog ${CMAKE_CURRENT_LIST_DIR}/debian/dorvan-builder.6
  VERBATIM)
add_custom_target(dorvan_package_docs ALL
  DEPENDS ${dorvan_packaging_out}/changelog.gz ${dorvan_packaging_out}/dorvan-builder.6.gz)

install(TARGETS dorvan-builder RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT package)
install(TARGETS dorvan_app_module dorvan_reporter_module dorvan_http_module LIBRARY DESTINATION lib/dorvan-builder
        COMPONENT package)
install(TARGETS dorvan_web_process_module LIBRARY DESTINATION lib/dorvan-builder/web-process COMPONENT package)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/linux/dorvan-builder.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT package)
foreach(pair IN ITEMS "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${DORVAN_ICONS_DIR}/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME dorvan-builder.png COMPONENT package)
endforeach()
install(FILES ${DORVAN_ICON_SOURCE} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME dorvan-builder.svg COMPONENT package)
install(FILES ${DORVAN_METAINFO_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT package)
install(FILES ${dorvan_packaging_out}/dorvan-builder.6.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man6
        COMPONENT package)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${dorvan_packaging_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dorvan-builder COMPONENT package)

# The Debian package: only what `cpack -G DEB` reads (the generator itself is
# chosen on the command line; a plain `cpack` makes the release archive).
set(CPACK_DEBIAN_PACKAGE_NAME dorvan-builder)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debian keeps the section `games` for programs in /usr/games; this one sits
# in bin/ like the rest of the layout.
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${DORVAN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://${DORVAN_PRODUCTION_HOST}/)
# CPack indents the lines after the first and turns an empty one into ` .`.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "interactive 3D brick-building game
Vantoro is an interactive 3D brick-building game. This package holds its
desktop application, which shows the hosted game in its own window, keeps
the player's saved progress when it moves to the hosted game, and opens
vantoro:// links.

Updates of this installation come with the package; the application does
not replace its own files.")
# Dependencies from the shared libraries that the executable and the modules
# link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The menu entry's handler registration and the icon caches are refreshed by
# the triggers of these packages.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "desktop-file-utils, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
