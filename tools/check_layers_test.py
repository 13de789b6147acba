#!/usr/bin/env python3
"""The include check finds an upward include in a small tree, and passes the real one."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
CHECK = HERE / "check_layers.py"


def run(root: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)


class check_layers(unittest.TestCase):
    def tree(self, files: dict[str, str]) -> pathlib.Path:
        root = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        for name in ["app/run.h", "services/plugins.h", "services/reporting/client.h",
                     "services/reporting/envelope.h", "services/crash/crash_handler.h",
                     "src/shell/app.h", "src/platform/http.h", "src/url/url.h"]:
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text("#pragma once\n")
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        return root

    def test_the_repository_points_down(self):
        result = run(HERE.parent)
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_downward_includes_pass(self):
        root = self.tree({
            "app/run.cpp": '#include "services/plugins.h"\n#include "shell/app.h"\n#include "url/url.h"\n',
            "services/crash/crash_handler.cpp": '#include "services/reporting/client.h"\n',
            "services/crash/crash_handler_test.cpp": '#include "services/reporting/envelope.h"\n',
            "src/shell/app.cpp": '#include "platform/http.h"\n',
            "src/shell/gtk/window.cpp": "#include <gtk/gtk.h>\n#include <webkit2/webkit2.h>\n",
        })
        result = run(root)
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_each_upward_include_is_named(self):
        cases = {
            "src/shell/shell.cpp": ('#include "services/plugins.h"\n', "src/ includes services/"),
            "src/platform/tls.cpp": ('#include "shell/app.h"\n', "src/ includes src/shell/"),
            "services/updater/updater.cpp": ('#include "app/run.h"\n', "services/ includes app/"),
            "services/reporting/client.cpp": ('#include "services/crash/crash_handler.h"\n',
                                              "the reporting room does not know the crash room"),
            "services/crash/crash_report.cpp": ('#include "services/reporting/envelope.h"\n',
                                                "through services/reporting/client.h only"),
            "src/url/url.cpp": ("#include <gtk/gtk.h>\n", "toolkit headers belong"),
        }
        for name, (text, message) in cases.items():
            with self.subTest(name):
                result = run(self.tree({name: text}))
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"{name}:1:", result.stdout)
                self.assertIn(message, result.stdout)


if __name__ == "__main__":
    unittest.main()
