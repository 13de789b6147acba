#include "app/reporter.h"

#include <cstdio>
#include <cstdlib>

#include "app/module.h"
#include "app/reporting.h"
#include "services/crash/crash_report.h"
#include "services/crash/crash_reporter.h"

namespace dorvan {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(101);
}

}  // namespace

auto run_reporter(const std::string& socket_path) -> int {
  // A reporter whose application ended during start-up (the application
  // does not wait for it) hands on what earlier starts left and ends.
  const pid_t application = services::crash::follow_application();
  // The same client as the application's (app/run.cpp), so that the
  // reporter's own reports go out as the application's would; its TLS
  // provider is installed with its HTTP client, at the first report (most
  // reporters never send one, and the library's set-up costs memory for the
  // whole session).
  auto initialised = services::reporting::init(reporting_options());
  if (!initialised) fatal(initialised.error());
  const services::reporting::guard reporting = std::move(*initialised);
  return services::crash::run_crash_reporter(reporting.get(), socket_path, crash_dump_folder(), application);
}

}  // namespace dorvan

// The one symbol the module exports (everything else in it is hidden).
extern "C" __attribute__((visibility("default"))) int dorvan_run_crash_reporter(const char* socket_path) {
  return dorvan::run_reporter(socket_path != nullptr ? socket_path : "");
}
