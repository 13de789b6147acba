#pragma once
// Background work (delivering reports, replaying the outbox) must not take
// the processor from the game's frames and page calls when the machine is
// busy, yet must still get done while the game runs flat out.

namespace dorvan::platform {

// Lowers the calling thread's scheduling priority to that of background work
// (on Linux a nice value of 10: under contention about a tenth of the share
// of a normal thread, and a waking normal thread runs first; the whole of an
// idle processor). Other threads of the process keep theirs. Returns false
// when the system refused.
auto run_as_background_work() -> bool;

}  // namespace dorvan::platform
