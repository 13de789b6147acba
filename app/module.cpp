#include "app/module.h"
#include "app/run.h"

// The one symbol the module exports (everything else in it is hidden).
extern "C" __attribute__((visibility("default"))) int dorvan_run_application() {
  return dorvan::run();
}
