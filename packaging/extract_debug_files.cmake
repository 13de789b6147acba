# Run by CPack once the bundle is staged (CPACK_PRE_BUILD_SCRIPTS, see
# packaging/debug_files.cmake): copies the debug sections of each binary of
# the build to <debug files>/.build-id/xx/yyyy.debug, and gives the staged
# (stripped) copy of that binary a debug link to it. A binary without a build
# id or debug information fails the packaging: a release whose crashes cannot
# be read is not made silently.

file(READ "${CPACK_DORVAN_DEBUG_BINARIES_LIST}" binaries)
file(REMOVE_RECURSE "${CPACK_DORVAN_DEBUG_FILES_DIR}")
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")

function(build_id_of binary out)
  execute_process(COMMAND "${CPACK_DORVAN_READELF}" --notes "${binary}" OUTPUT_VARIABLE notes
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND notes MATCHES "Build ID: ([0-9a-f]+)")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

foreach(binary IN LISTS binaries)
  build_id_of("${binary}" id)
  if(NOT id)
    message(FATAL_ERROR "${binary} has no build id")
  endif()
  execute_process(COMMAND "${CPACK_DORVAN_READELF}" --section-headers --wide "${binary}"
                  OUTPUT_VARIABLE sections RESULT_VARIABLE failed)
  if(failed OR NOT sections MATCHES "\\.debug_info ")
    message(FATAL_ERROR "${binary} has no debug information to keep")
  endif()
  string(SUBSTRING "${id}" 0 2 head)
  string(SUBSTRING "${id}" 2 -1 rest)
  set(debug_file "${CPACK_DORVAN_DEBUG_FILES_DIR}/.build-id/${head}/${rest}.debug")
  file(MAKE_DIRECTORY "${CPACK_DORVAN_DEBUG_FILES_DIR}/.build-id/${head}")
  execute_process(COMMAND "${CPACK_DORVAN_OBJCOPY}" --only-keep-debug "${binary}" "${debug_file}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "the debug information of ${binary} could not be copied")
  endif()

  # The staged copy: same name, same build id, wherever the layout put it.
  get_filename_component(name "${binary}" NAME)
  set(linked FALSE)
  foreach(file IN LISTS staged)
    get_filename_component(staged_name "${file}" NAME)
    if(NOT staged_name STREQUAL name)
      continue()
    endif()
    build_id_of("${file}" staged_id)
    if(staged_id STREQUAL id)
      execute_process(COMMAND "${CPACK_DORVAN_OBJCOPY}" "--add-gnu-debuglink=${debug_file}" "${file}"
                      RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR "${file} could not be linked to its debug file")
      endif()
      set(linked TRUE)
    endif()
  endforeach()
  if(NOT linked)
    message(FATAL_ERROR "${name} is not in the package")
  endif()
endforeach()
