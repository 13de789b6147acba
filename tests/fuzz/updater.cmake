# libFuzzer targets for what the updater reads from the update service: the
# release manifest with its dates and signature text, and release archives.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
dorvan_add_fuzzer(release_manifest_fuzz LIBS dorvan_updater_core)
dorvan_add_fuzzer(update_archive_fuzz LIBS dorvan_updater_core)
