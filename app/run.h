#pragma once

namespace dorvan {

// The whole program: prepares the process-wide services, assembles the shell
// and runs its event loop. Main thread only, called once. Returns when the
// shell's run returns; fatal start-up errors end the process with status 101
// after one message on stderr.
auto run() -> int;

// "dorvan-builder@6.1.4", computed once and shared for the life of the process.
auto release_name() -> const char*;

}  // namespace dorvan
