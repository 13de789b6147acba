#pragma once
// The application's services, each registered as a plugin of the shell.

#include <memory>

#include "shell/app.h"

namespace dorvan::services {
namespace process {
auto make_plugin() -> std::unique_ptr<shell::plugin>;
}
namespace opener {
auto make_plugin() -> std::unique_ptr<shell::plugin>;
}
namespace web_auth {
auto make_plugin() -> std::unique_ptr<shell::plugin>;
}
}  // namespace dorvan::services

#include "services/crash_reporting/crash_reporting_plugin.h"
#include "services/deep_link/deep_link.h"
#include "services/updater/updater.h"
