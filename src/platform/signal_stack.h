#pragma once
// An alternate signal stack per thread. A fatal signal is handled on the
// stack of the thread that received it; after a stack overflow that stack
// has no room left, and the kernel ends the process before any handler runs.
// Every thread that the application starts calls ensure_signal_stack() first,
// so that the crash handler can still run there.

namespace dorvan::platform {

// Gives the calling thread an alternate signal stack of its own (64 KiB
// above a guard page), released when the thread ends. Does nothing when the
// thread has one already. Async-signal-unsafe; call it at the start of a
// thread. Returns false when the stack could not be made.
auto ensure_signal_stack() -> bool;

}  // namespace dorvan::platform
