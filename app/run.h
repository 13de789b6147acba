#pragma once

namespace dorvan {

// The whole program: prepares the process-wide services, assembles the shell
// and runs its event loop. Main thread only, called once. Returns when the
// shell's run returns; fatal start-up errors end the process with status 101
// after one message on stderr.
auto run() -> int;

}  // namespace dorvan
