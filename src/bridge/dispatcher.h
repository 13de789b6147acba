#pragma once
// The application's own command table: the three pointer-lock commands and the
// three web-storage migration commands. Every one is synchronous and runs to
// completion on the main thread inside the dispatch of its call.

#include <memory>
#include <string>
#include <string_view>

#include "platform/app_paths.h"
#include "shell/app.h"

namespace dorvan::bridge {

// Returns the command handler that the shell consults for bare command names.
// It answers a recognised call before returning true; for an unknown name it
// returns false without answering. `paths` must outlive the handler's use.
// The pointer-lock commands find their state as the managed
// `pointer_lock::PointerLockState`.
auto make_dispatcher(const platform::app_paths& paths) -> shell::command_handler;

}  // namespace dorvan::bridge
