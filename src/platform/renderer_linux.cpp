#include "platform/renderer.h"

#include <cstdlib>
#include <system_error>

#include "platform/environment.h"

namespace dorvan::platform {

// The toolkit's own switch: what it reads when it makes a window's renderer.
constexpr const char* k_renderer_variable = "GSK_RENDERER";

auto software_rendering_wanted(const char* requested, const std::filesystem::path& device_dir) -> bool {
  if (requested != nullptr && *requested != '\0') return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(device_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

void choose_window_renderer() {
  if (software_rendering_wanted(std::getenv(k_renderer_variable), "/dev/dri"))
    set_own_variable(k_renderer_variable, "cairo", false);  // ours: the player's programs never see it
}

}  // namespace dorvan::platform
