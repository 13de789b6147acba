// Stand-ins for a broken HTTP module, for the loader's tests: built without
// DORVAN_TEST_MODULE_ENTRY it exports no entry; with it, an entry whose table
// names a build that is not this one (a newer module left by an update).

#include "platform/http_module.h"

extern "C" __attribute__((visibility("default"))) int dorvan_http_module_test_marker() {
  return 1;
}

#ifdef DORVAN_TEST_MODULE_ENTRY
extern "C" __attribute__((visibility("default"))) auto dorvan_http_module_v1()
    -> const dorvan::platform::http_module_table* {
  static const dorvan::platform::http_module_table table{
      .build = "0.0.0-other",
      .size = sizeof(dorvan::platform::http_module_table),
      .ensure_tls_provider = nullptr,
      .make_client = nullptr,
  };
  return &table;
}
#endif
