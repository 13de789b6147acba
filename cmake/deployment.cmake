# Deployment settings. Nothing secret lives in the sources: every value here
# can be replaced at configure time (-DDORVAN_...=...).
set(DORVAN_PRODUCTION_HOST "vantoro.app" CACHE STRING "Host of the production hosted origin")
set(DORVAN_STAGING_HOST "staging.vantoro.app" CACHE STRING "Host of the staging hosted origin")
set(DORVAN_UPDATE_HOST "updates.vantoro.app" CACHE STRING "Host of the update service")
set(DORVAN_UPDATE_PUBKEY "" CACHE STRING "Update-signing public key: Base64 of the minisign public-key file (152 characters)")
set(DORVAN_SENTRY_DSN "" CACHE STRING "Built-in Sentry DSN (empty: reporting only when SENTRY_DSN is set)")

set(DORVAN_PRODUCTION_ORIGIN "https://${DORVAN_PRODUCTION_HOST}")
set(DORVAN_STAGING_ORIGIN "https://${DORVAN_STAGING_HOST}")
