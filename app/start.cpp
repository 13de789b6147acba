#include "app/start.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/handover.h"
#include "app/module.h"
#include "app/module_path.h"
#include "platform/os_error.h"
#include "services/crash/crash_handler.h"
#include "services/updater/install_role.h"

namespace dorvan {
namespace {

[[noreturn]] void fatal(const std::string& reason) {
  std::fprintf(stderr, "the application could not be loaded: %s\n", reason.c_str());
  std::fflush(stderr);
  std::exit(101);
}

// The entry point `symbol` of the module `file`. Modules sit beside the
// executable's file (links to the executable resolved), so that a bundle
// folder moves and updates as one, or in the package layout's folder of them.
template <typename Function>
auto load_entry(const char* file, const char* symbol) -> Function* {
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) fatal(platform::os_error(ec));
  const auto module = module_dir(executable) / file;
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) fatal(dlerror());
  auto* entry = reinterpret_cast<Function*>(dlsym(handle, symbol));
  if (entry == nullptr) fatal(dlerror());
  return entry;
}

}  // namespace

auto start(const std::vector<std::string>& arguments) -> int {
  // The privileged step of an update, run as the administrator: before
  // anything else, so that nothing but the swap runs with those rights (no
  // bus, no module, no toolkit).
  if (services::updater::is_install_role(arguments)) return services::updater::install_role_main(arguments);
  if (const auto ended = hand_over_to_running_instance(arguments)) return *ended;

  // The crash reporter needs nothing of the application: its own module
  // keeps the toolkit and the webview out of its process.
  if (const auto socket = services::crash::crash_reporter_socket(arguments)) {
    auto* serve = load_entry<reporter_run_function>(k_reporter_module_file, k_reporter_run_symbol);
    return serve(socket->c_str());
  }
  auto* run = load_entry<module_run_function>(k_module_file, k_module_run_symbol);
  return run();
}

}  // namespace dorvan
