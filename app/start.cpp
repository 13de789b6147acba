#include "app/start.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/handover.h"
#include "app/module.h"

namespace dorvan {
namespace {

[[noreturn]] void fatal(const std::string& reason) {
  std::fprintf(stderr, "the application could not be loaded: %s\n", reason.c_str());
  std::fflush(stderr);
  std::exit(101);
}

}  // namespace

auto start(const std::vector<std::string>& arguments) -> int {
  if (hand_over_to_running_instance(arguments)) return 0;

  // The module sits beside the executable's file (links to the executable
  // resolved), so that a bundle folder moves and updates as one.
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) fatal(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  const auto module = executable.parent_path() / k_module_file;
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) fatal(dlerror());
  auto* run = reinterpret_cast<module_run_function*>(dlsym(handle, k_module_run_symbol));
  if (run == nullptr) fatal(dlerror());
  return run();
}

}  // namespace dorvan
