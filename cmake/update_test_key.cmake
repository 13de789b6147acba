# Test builds sign their own update archives: a throw-away minisign key pair
# is made once per build folder at configure time, and the application is
# built with its public key. The secret key never leaves the build folder.
option(DORVAN_TEST_SIGNING_KEY "Make a throw-away update-signing key pair and build with its public key" OFF)
if(DORVAN_TEST_SIGNING_KEY)
  set(DORVAN_TEST_KEY_DIR ${CMAKE_BINARY_DIR}/update-signing)
  set(DORVAN_TEST_SECRET_KEY ${DORVAN_TEST_KEY_DIR}/test.key)
  set(DORVAN_TEST_PUBLIC_KEY ${DORVAN_TEST_KEY_DIR}/test.pub)
  if(NOT EXISTS ${DORVAN_TEST_SECRET_KEY} OR NOT EXISTS ${DORVAN_TEST_PUBLIC_KEY})
    find_program(DORVAN_MINISIGN minisign REQUIRED)
    file(MAKE_DIRECTORY ${DORVAN_TEST_KEY_DIR})
    execute_process(
      COMMAND ${DORVAN_MINISIGN} -G -W -f -p ${DORVAN_TEST_PUBLIC_KEY} -s ${DORVAN_TEST_SECRET_KEY}
      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "minisign could not make the test signing key: ${_err}")
    endif()
  endif()
  execute_process(COMMAND base64 -w0 ${DORVAN_TEST_PUBLIC_KEY} OUTPUT_VARIABLE _pubkey RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "could not encode the test signing key")
  endif()
  set(DORVAN_UPDATE_PUBKEY "${_pubkey}" CACHE STRING "Update-signing public key" FORCE)
endif()
