#pragma once
// A later start of the application only hands its links to the instance that
// runs already. It finds that out first, before it builds the application
// context, the permission table, the crash reporter, the webview or any
// window, so that handing a link over costs little more than asking.

#include <string>
#include <string_view>
#include <vector>

#include "platform/instance.h"

namespace dorvan {

// Hands the links among `arguments` (the process's arguments without the
// program name; with no link, a plain request to come to the front) to the
// instance of this application that runs on the session bus. True when it
// took them: the process then ends with status 0. False in the
// crash-reporter process, which never asks, and whenever no instance took
// them. Main thread, first thing in `run`.
auto hand_over_to_running_instance(const std::vector<std::string>& arguments) -> bool;

// The same over a given bus, under the application id `id`.
auto hand_over_to_running_instance(platform::instance_bus& bus, std::string_view id,
                                   const std::vector<std::string>& arguments) -> bool;

}  // namespace dorvan
