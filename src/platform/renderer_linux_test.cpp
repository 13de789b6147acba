/*
 * Checks the choice between software and GPU rendering for pairs of a requested renderer and a
 * device folder. Each row of the table is built as a real folder under a temporary one, and the
 * answer of software_rendering_wanted is compared with the row's flag. Without a request the
 * answer turns on a render node being present; with a non-empty request the rows expect false,
 * whatever the folder holds.
 */
#include "platform/renderer.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace dorvan::platform {
namespace {

namespace fs = std::filesystem;

struct renderer_case {
  // Doubles as the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // Null and "" both count as no request.
  const char* requested;
  std::vector<std::string> devices;  // entries of the device folder; none: no folder
  bool folder;
  bool software;
};

class RendererTest : public ::testing::TestWithParam<renderer_case> {};

TEST_P(RendererTest, SoftwareOnlyWithoutARenderNodeAndWithoutARequest) {
  const auto& c = GetParam();
  const test_support::temp_folder folder("renderer");
  const fs::path root = folder.path / c.name;
  const fs::path dri = root / "dri";
  if (c.folder) {
    fs::create_directories(dri);
    // Each entry, "by-path" too, becomes a one-byte regular file, closed before the check.
    for (const auto& d : c.devices) std::ofstream(dri / d).put('\n');
  }
  EXPECT_EQ(software_rendering_wanted(c.requested, dri), c.software);
}

INSTANTIATE_TEST_SUITE_P(Cases, RendererTest,
                         ::testing::Values(renderer_case{"no_folder", nullptr, {}, false, true},
                                           renderer_case{"empty_folder", nullptr, {}, true, true},
                                           // A display controller alone renders nothing.
                                           renderer_case{"card_only", nullptr, {"card0", "by-path"}, true, true},
                                           renderer_case{"render_node", nullptr, {"card0", "renderD128"}, true, false},
                                           renderer_case{"empty_request", "", {}, false, true},
                                           // What the player asked for stands, either way.
                                           renderer_case{"asked_gl_without_gpu", "gl", {}, false, false},
                                           renderer_case{"asked_cairo_with_gpu", "cairo", {"renderD128"}, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dorvan::platform
