"""Runs dorvan_cursor_wayland_bench under a headless compositor of its own and
a private Xvfb (for the X11 peer), passing other arguments on to it.

    python3 bench/cursor_wayland/run.py build-test/bench/cursor_wayland/dorvan_cursor_wayland_bench
"""

import os
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "harness"))

from app import Display  # noqa: E402
from wayland import WaylandDisplay  # noqa: E402


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    wayland = WaylandDisplay()
    x11 = Display()
    try:
        env = dict(os.environ, **wayland.env(), **x11.env(), GTK_A11Y="none", NO_AT_BRIDGE="1")
        env["GDK_BACKEND"] = "wayland"
        return subprocess.run(sys.argv[1:], env=env).returncode
    finally:
        x11.stop()
        wayland.stop()


if __name__ == "__main__":
    sys.exit(main())
