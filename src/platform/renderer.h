#pragma once
// The renderer the toolkit draws the window with. A GPU draws it with GL.
// Without one, GL is a software rasteriser that compiles its shaders on the
// CPU before the window's first frame (most of a second on a cold start) and
// then composites every frame in software too; the toolkit's own software
// renderer shows the first frame in a tenth of that and draws the webview's
// frames as cheaply. The webview renders the page in its own process either
// way.

#include <filesystem>

namespace dorvan::platform {

// True when windows should be drawn by the software renderer: nobody asked
// for a renderer (`requested` is null or empty) and `device_dir` holds no GPU
// render node ("renderD*").
auto software_rendering_wanted(const char* requested, const std::filesystem::path& device_dir) -> bool;

// Chooses the software renderer for this process when software_rendering_wanted
// says so for the environment and /dev/dri. Call it first thing on the main
// thread, before other threads run and before the toolkit starts.
void choose_window_renderer();

}  // namespace dorvan::platform
