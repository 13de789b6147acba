"""The two installed layouts of the build, each started to its loader page:
the package layout of `cmake --install` (executable in bin/, modules in
lib/dorvan-builder/, desktop entry, icons and metadata under share/) and the
release bundle of the `bundle` component (one folder with its bundle record).
Both under a prefix whose name holds a space and an accent, and the package
layout also beside other software's files and through a link to its
executable."""

import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "harness"))

from app import App, HostTestCase  # noqa: E402
from hosted import HostedOrigins  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
IDENTIFIER = "com.dazadozari.dorvanbuilder"
LOADER = r"^probe: load-finished vantoro-app://localhost/index\.html(#dorvan-shell-load=[0-9a-f]{32})?$"

PACKAGE_FILES = {
    "bin/dorvan-builder",
    "lib/dorvan-builder/libdorvan-builder.so",
    "lib/dorvan-builder/libdorvan-builder-reporter.so",
    "lib/dorvan-builder/libdorvan-builder-http.so",
    "lib/dorvan-builder/web-process/libdorvan-builder-web.so",
    "share/applications/dorvan-builder.desktop",
    "share/icons/hicolor/32x32/apps/dorvan-builder.png",
    "share/icons/hicolor/128x128/apps/dorvan-builder.png",
    "share/icons/hicolor/256x256/apps/dorvan-builder.png",
    "share/icons/hicolor/scalable/apps/dorvan-builder.svg",
    f"share/metainfo/{IDENTIFIER}.metainfo.xml",
    "share/man/man6/dorvan-builder.6.gz",
    "share/doc/dorvan-builder/copyright",
    "share/doc/dorvan-builder/changelog.gz",
}
BUNDLE_FILES = {
    ".dorvan-bundle",
    "dorvan-builder",
    "libdorvan-builder.so",
    "libdorvan-builder-reporter.so",
    "libdorvan-builder-http.so",
    "web-process/libdorvan-builder-web.so",
    "dorvan-builder.desktop",
    f"{IDENTIFIER}.metainfo.xml",
    "install.sh",
    "uninstall.sh",
    "icons/32.png",
    "icons/128.png",
    "icons/256.png",
    "icons/scalable.svg",
}


def files_under(folder: pathlib.Path) -> set[str]:
    return {str(p.relative_to(folder)) for p in folder.rglob("*") if not p.is_dir()}


class InstallLayoutTest(HostTestCase):
    tools = ("xdotool", "cmake", "appstreamcli", "desktop-file-validate")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.build = pathlib.Path(os.environ.get("DORVAN_BUILD_DIR", ROOT / "build-test"))
        cls._tmp = tempfile.TemporaryDirectory(prefix="dorvan-e2e-install-")
        cls.tmp = pathlib.Path(cls._tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()
        super().tearDownClass()

    def install(self, prefix: pathlib.Path, *args: str) -> None:
        done = subprocess.run(["cmake", "--install", str(self.build), "--prefix", str(prefix), *args],
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)

    def start_to_loader(self, program: pathlib.Path) -> None:
        with HostedOrigins() as hosted:
            hosted.hold.set()  # keep the loader on screen
            app = App(self.display, self.profile, extra_env=hosted.app_environment(), binary=str(program))
            self.addCleanup(app.stop)
            app.wait_for(LOADER, timeout=120)
            app.window()
            app.stop()

    def test_the_package_layout_beside_other_software_starts(self):
        prefix = self.tmp / "shared prefix é"
        others = {"bin/other-tool": b"#!/bin/sh\n", "lib/libother.so.1": b"\x7fELF", "share/doc/other/README": b"x"}
        for name, data in others.items():
            (prefix / name).parent.mkdir(parents=True, exist_ok=True)
            (prefix / name).write_bytes(data)
        self.install(prefix)

        self.assertEqual(files_under(prefix), PACKAGE_FILES | set(others))
        for name, data in others.items():
            self.assertEqual((prefix / name).read_bytes(), data)
        self.assertTrue(os.access(prefix / "bin/dorvan-builder", os.X_OK))
        # No bundle record: this layout is the package manager's to update.
        self.assertFalse(list(prefix.rglob(".dorvan-bundle")))

        entry = prefix / "share/applications/dorvan-builder.desktop"
        check = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True, timeout=60)
        self.assertEqual(check.stdout + check.stderr, "")
        text = entry.read_text()
        self.assertIn("MimeType=x-scheme-handler/vantoro;", text.splitlines())
        self.assertIn("Exec=dorvan-builder %u", text.splitlines())
        metainfo = prefix / f"share/metainfo/{IDENTIFIER}.metainfo.xml"
        check = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", str(metainfo)],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

        self.start_to_loader(prefix / "bin/dorvan-builder")
        # Started through a link (as from ~/.local/bin), the modules are
        # still found from the executable's own place.
        link = self.tmp / "links" / "dorvan-builder"
        link.parent.mkdir(exist_ok=True)
        link.symlink_to(prefix / "bin/dorvan-builder")
        self.start_to_loader(link)

    def test_the_release_bundle_is_one_folder_with_its_record(self):
        bundle = self.tmp / "Applications é" / "dorvan builder"
        self.install(bundle, "--component", "bundle")
        self.assertEqual(files_under(bundle), BUNDLE_FILES)
        version = re.search(r"project\(\w+ VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text())[1]
        self.assertEqual((bundle / ".dorvan-bundle").read_bytes(),
                         f"identifier={IDENTIFIER}\nversion={version}\n".encode())
        self.start_to_loader(bundle / "dorvan-builder")


if __name__ == "__main__":
    unittest.main()
