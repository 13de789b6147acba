# Run at install time (packaging/debug_files.cmake): copies the debug sections
# of each of `dorvan_binaries` to `dorvan_debug_dir`/.build-id/xx/yyyy.debug.
# A binary without a build id or without debug information fails the install:
# a release whose crashes cannot be read is not made silently.

file(REMOVE_RECURSE "${dorvan_debug_dir}")
foreach(binary IN LISTS dorvan_binaries)
  execute_process(COMMAND "${dorvan_readelf}" --notes "${binary}"
                  OUTPUT_VARIABLE notes RESULT_VARIABLE failed)
  if(failed OR NOT notes MATCHES "Build ID: ([0-9a-f]+)")
    message(FATAL_ERROR "${binary} has no build id")
  endif()
  set(id "${CMAKE_MATCH_1}")
  execute_process(COMMAND "${dorvan_readelf}" --section-headers --wide "${binary}"
                  OUTPUT_VARIABLE sections RESULT_VARIABLE failed)
  if(failed OR NOT sections MATCHES "\\.debug_info ")
    message(FATAL_ERROR "${binary} has no debug information to keep")
  endif()
  string(SUBSTRING "${id}" 0 2 head)
  string(SUBSTRING "${id}" 2 -1 rest)
  set(out "${dorvan_debug_dir}/.build-id/${head}/${rest}.debug")
  file(MAKE_DIRECTORY "${dorvan_debug_dir}/.build-id/${head}")
  execute_process(COMMAND "${dorvan_objcopy}" --only-keep-debug "${binary}" "${out}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "the debug information of ${binary} could not be copied")
  endif()
  get_filename_component(name "${binary}" NAME)
  message(STATUS "Debug file: ${out} (${name})")
endforeach()
