#pragma once
// The executable's start. The executable itself holds only what a later start
// needs to hand its links to the running instance (the session bus and the
// URL parser); everything else (the toolkit, the webview, the services) lives
// in the application module beside it, which a start loads only when it is to
// run the application itself. The crash-reporter role loads the reporter's
// module beside it instead; the install role ("--install-update", the
// privileged step of an update) runs from the executable itself and loads
// nothing.

#include <string>
#include <vector>

namespace dorvan {

// Given the install role's argument first, runs that role alone and returns
// its exit status. Hands the links over and returns 0 when an instance runs
// already. Given
// the crash-reporter argument ("--crash-reporter-server=" and a socket path),
// loads the reporter's module and returns what its entry returns; otherwise
// loads the application module and returns what its `run` returns. A module
// that cannot be loaded is a fatal start-up error: one line on stderr and
// exit status 101. `arguments` are the process's arguments without the
// program name. Main thread, once.
auto start(const std::vector<std::string>& arguments) -> int;

}  // namespace dorvan
