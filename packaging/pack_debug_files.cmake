# Run by CPack after it has made its packages (CPACK_POST_BUILD_SCRIPTS, see
# packaging/debug_files.cmake): packs the debug files that the install step
# wrote as <release archive name>-debug.tar.gz beside the release archive, one
# top folder of that name holding .build-id/.

set(release "")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.tar\\.gz$")
    set(release "${package}")
  endif()
endforeach()
if(NOT release)
  return()
endif()
if(NOT EXISTS "${CPACK_DORVAN_DEBUG_FILES_DIR}/.build-id")
  message(FATAL_ERROR "no debug files in ${CPACK_DORVAN_DEBUG_FILES_DIR}")
endif()
# The packages are listed where CPack makes them; they are moved to the
# package directory afterwards, where the debug archive goes now.
set(folder "${CPACK_PACKAGE_DIRECTORY}")
if(NOT folder)
  get_filename_component(folder "${release}" DIRECTORY)
endif()
get_filename_component(name "${release}" NAME)
string(REGEX REPLACE "\\.tar\\.gz$" "-debug" top "${name}")

# The top folder is made in a fresh place beside the build's, and packed from
# there, so that the archive holds relative names only.
set(stage "${CPACK_DORVAN_DEBUG_FILES_DIR}-pack")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}/${top}")
file(COPY "${CPACK_DORVAN_DEBUG_FILES_DIR}/.build-id" DESTINATION "${stage}/${top}")
execute_process(COMMAND tar -czf "${folder}/${top}.tar.gz" --owner=0 --group=0 --numeric-owner -C "${stage}" "${top}"
                RESULT_VARIABLE failed)
file(REMOVE_RECURSE "${stage}")
if(failed)
  message(FATAL_ERROR "the debug archive could not be made")
endif()
message(STATUS "Debug archive: ${folder}/${top}.tar.gz")
