#!/usr/bin/env python3
"""The installed Debian package starts under Xvfb to its loader page: from
its menu entry (launched as a desktop launches it) and from a vantoro:// link
opened with xdg-open, each with a fresh HOME. Run by packaging/test_deb.sh
while the package is installed."""

import os
import pathlib
import signal
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "harness"))

from app import App, HostTestCase  # noqa: E402
from hosted import HostedOrigins  # noqa: E402

ENTRY = "/usr/share/applications/dorvan-builder.desktop"
LOADER = r"^probe: load-finished vantoro-app://localhost/index\.html(#dorvan-shell-load=[0-9a-f]{32})?$"


class InstalledPackageTest(HostTestCase):
    tools = ("xdotool", "gio", "xdg-open")

    def start_to_loader(self, *command: str) -> None:
        with HostedOrigins() as hosted:
            hosted.hold.set()  # keep the loader on screen
            app = App(self.display, self.profile, extra_env=hosted.app_environment(), binary=command[0],
                      args=command[1:])
            pids: list[str] = []
            try:
                app.wait_for(LOADER, timeout=120)
                app.window()
                # The application was started by the package's own files.
                pids = self.display.run("xdotool", "search", "--name", "^Vantoro$", "getwindowpid").split()
                self.assertEqual(len(pids), 1)
                exe = os.readlink(f"/proc/{pids[0]}/exe")
                self.assertEqual(exe, "/usr/bin/dorvan-builder")
                maps = pathlib.Path(f"/proc/{pids[0]}/maps").read_text()
                self.assertIn("/usr/lib/dorvan-builder/libdorvan-builder.so", maps)
            finally:
                # The launcher may have ended already; the application runs
                # on in its process group.
                for group in (app.proc.pid, *map(int, pids)):
                    try:
                        os.killpg(os.getpgid(group), signal.SIGTERM)
                    except ProcessLookupError:
                        pass
                app.stop()

    def test_starts_from_the_menu_entry(self):
        # gio returns once it has launched the entry; the shell stays so that
        # the harness reads the application's output to the end.
        self.start_to_loader("sh", "-c", 'gio launch "$0" && exec sleep 600', ENTRY)

    def test_starts_from_a_link(self):
        self.start_to_loader("xdg-open", "vantoro://callback?code=1")


if __name__ == "__main__":
    unittest.main()
