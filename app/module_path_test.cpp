/*
 * Builds small installation trees in a temporary folder and checks which folder module_dir picks
 * in each. A row lists the files to create, the executable to ask about and the folder expected,
 * all relative to the tree's root. The rows cover each layout alone, both together, near misses
 * and no module at all.
 */
#include "app/module_path.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/module.h"
#include "tests/support/temp_folder.h"

namespace dorvan {
namespace {

namespace fs = std::filesystem;

struct layout {
  // Becomes the test's name, so it is limited to letters, digits and underscores.
  std::string name;
  std::vector<std::string> files;  // relative to the prefix; folders end in '/'
  std::string executable;
  std::string expected;
};

auto PrintTo(const layout& l, std::ostream* os) -> void {
  *os << l.name;
}

class module_dir_test : public testing::TestWithParam<layout> {
 protected:
  // Must be declared before m_root, which is initialised from its path.
  test_support::temp_folder m_folder{"module dir"};
  fs::path m_root = m_folder.path;
};

TEST_P(module_dir_test, finds_the_folder_of_the_application_module) {
  const auto& l = GetParam();
  for (const auto& f : l.files) {
    // A trailing slash makes a folder, which lets a row put a folder where the module's file would
    // be.
    if (f.ends_with('/')) {
      fs::create_directories(m_root / f);
    } else {
      // Opening an output stream does not create missing parent folders.
      fs::create_directories((m_root / f).parent_path());
      // The temporary stream closes at the end of the statement, so the file exists before the
      // probe. Its content is irrelevant, as only the file type is examined.
      std::ofstream(m_root / f) << "x";
    }
  }
  // Paths compare by their elements, so the expected one is normalised like the package folder
  // that module_dir returns.
  EXPECT_EQ(module_dir(m_root / l.executable), (m_root / l.expected).lexically_normal());
}

// A std::string, because the rows join it to literals with +, which two plain C strings do not
// support.
const std::string app = k_module_file;
const std::string reporter = k_reporter_module_file;

INSTANTIATE_TEST_SUITE_P(
    layouts, module_dir_test,
    testing::Values(layout{"bundle", {"b/dorvan-builder", "b/" + app, "b/" + reporter}, "b/dorvan-builder", "b"},
                    layout{"package_prefix",
                           {"usr/bin/dorvan-builder", "usr/lib/dorvan-builder/" + app,
                            "usr/lib/dorvan-builder/" + reporter},
                           "usr/bin/dorvan-builder",
                           "usr/lib/dorvan-builder"},
                    // A bundle folder unpacked beside a package layout keeps its own.
                    layout{"bundle_inside_a_prefix",
                           {"p/bin/dorvan-builder", "p/bin/" + app, "p/lib/dorvan-builder/" + app},
                           "p/bin/dorvan-builder",
                           "p/bin"},
                    // Only the reporter's module beside it: the folder is chosen by the
                    // application module, so both come from the package folder.
                    layout{"only_the_reporter_beside",
                           {"p/bin/dorvan-builder", "p/bin/" + reporter, "p/lib/dorvan-builder/" + app},
                           "p/bin/dorvan-builder",
                           "p/lib/dorvan-builder"},
                    // A folder of that name is not the module.
                    layout{"a_folder_named_like_the_module",
                           {"p/bin/dorvan-builder", "p/bin/" + app + "/", "p/lib/dorvan-builder/" + app},
                           "p/bin/dorvan-builder",
                           "p/lib/dorvan-builder"},
                    layout{"neither", {"p/bin/dorvan-builder"}, "p/bin/dorvan-builder", "p/bin"}),
    [](const testing::TestParamInfo<layout>& info) { return info.param.name; });

}  // namespace
}  // namespace dorvan
