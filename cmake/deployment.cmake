# Deployment settings. Nothing secret lives in the sources: every value here
# can be replaced at configure time (-DDORVAN_...=...).
set(DORVAN_PRODUCTION_HOST "vantoro.app" CACHE STRING "Host of the production hosted origin")
set(DORVAN_STAGING_HOST "staging.vantoro.app" CACHE STRING "Host of the staging hosted origin")
set(DORVAN_UPDATE_HOST "updates.vantoro.app" CACHE STRING "Host of the update service")
# The default is the development signing key; release builds pass their own.
set(DORVAN_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjY0OTNDMjkwQjRGNzZBQQpSV1NxZGs4TEtUeEpaamlrcklsRHpvMS83MmFJRi9qTjcyTTZiZDQ1SWxxZTZFSEQ4bnJUR2NpZQo="
    CACHE STRING "Update-signing public key: Base64 of the minisign public-key file (152 characters)")
set(DORVAN_SENTRY_DSN "" CACHE STRING "Built-in Sentry DSN (empty: reporting only when SENTRY_DSN is set)")

set(DORVAN_PRODUCTION_ORIGIN "https://${DORVAN_PRODUCTION_HOST}")
set(DORVAN_STAGING_ORIGIN "https://${DORVAN_STAGING_HOST}")

string(LENGTH "${DORVAN_UPDATE_PUBKEY}" _pubkey_length)
if(NOT _pubkey_length EQUAL 152 OR NOT DORVAN_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "DORVAN_UPDATE_PUBKEY must be the 152-character Base64 text of a minisign public-key file")
endif()
foreach(_host DORVAN_PRODUCTION_HOST DORVAN_STAGING_HOST DORVAN_UPDATE_HOST)
  if(NOT ${_host} MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
    message(FATAL_ERROR "${_host} must be a bare host name, got `${${_host}}`")
  endif()
endforeach()
