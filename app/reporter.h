#pragma once

#include <string>

namespace dorvan {

// The crash-reporter role of the program: ties its life to the application
// that started it (services::crash::follow_application), installs the TLS
// provider, makes
// the reporting client as `run` does (app/reporting.h) and serves dumps to
// the process that started this one over `socket_path` until it has gone
// (services::crash::run_crash_reporter). Returns the exit status: 0 once the
// application has gone, 1 when the socket cannot be served; fatal start-up
// errors end the process with status 101 after one message on stderr. Main
// thread only, called once.
auto run_reporter(const std::string& socket_path) -> int;

}  // namespace dorvan
