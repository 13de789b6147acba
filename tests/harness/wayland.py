"""A Wayland session for end-to-end tests: a headless compositor (sway) of its
own, and a virtual pointer on its seat.

The compositor refuses to run as root, so it runs as an unprivileged user
with a runtime folder of its own; the application, run as root, reaches its
socket through WAYLAND_DISPLAY and that folder."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

NOBODY = 65534
# Without a seat block this compositor's release ignores pointer constraints.
CONFIG = """\
xwayland disable
default_border none
default_floating_border none
focus_follows_mouse no
seat * pointer_constraint enable
"""


class WaylandDisplay:
    """Headless sway with one output (1920 by 1080 by default)."""

    def __init__(self, size: tuple[int, int] = (1920, 1080)):
        self.size = size
        self._dir = tempfile.TemporaryDirectory(prefix="dorvan-wayland-")
        root = pathlib.Path(self._dir.name)
        root.chmod(0o755)
        self.runtime_dir = root / "runtime"
        self.runtime_dir.mkdir(mode=0o700)
        os.chown(self.runtime_dir, NOBODY, NOBODY)
        config = root / "config"
        config.write_text(CONFIG + f"output * mode {size[0]}x{size[1]}\n")
        config.chmod(0o644)
        self.log = root / "sway.log"
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(root),
            "XDG_RUNTIME_DIR": str(self.runtime_dir),
            "WLR_BACKENDS": "headless",
            "WLR_LIBINPUT_NO_DEVICES": "1",
            "WLR_RENDERER": "pixman",
        }
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(
                ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "sway", "-c", str(config),
                 *(["-d"] if os.environ.get("DORVAN_SWAY_DEBUG") else [])],
                env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.name = self._wait_for_socket()

    def _wait_for_socket(self) -> str:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("sway ended:\n" + self.log.read_text(errors="replace")[-3000:])
            sockets = [p for p in self.runtime_dir.glob("wayland-*") if not p.name.endswith(".lock")]
            ipc = list(self.runtime_dir.glob("sway-ipc.*.sock"))
            if sockets and ipc:
                self.ipc = ipc[0]
                return sockets[0].name
            time.sleep(0.1)
        raise RuntimeError("sway did not open its socket")

    def env(self) -> dict[str, str]:
        return {"WAYLAND_DISPLAY": self.name, "XDG_RUNTIME_DIR": str(self.runtime_dir), "GDK_BACKEND": "wayland"}

    def swaymsg(self, *args: str) -> str:
        out = subprocess.run(["swaymsg", "-s", str(self.ipc), *args], capture_output=True, text=True, timeout=30)
        if out.returncode != 0:
            raise RuntimeError(f"swaymsg {args} failed: {out.stderr or out.stdout}")
        return out.stdout

    def dark_pixels(self, x: int, y: int, width: int, height: int) -> int:
        """How many pixels of the output's region are near black (the
        cursor's outline on a light page), from a screenshot that includes
        the cursor."""
        out = subprocess.run(["grim", "-c", "-t", "ppm", "-g", f"{x},{y} {width}x{height}", "-"],
                             env=dict(os.environ, **self.env()), capture_output=True, timeout=30)
        if out.returncode != 0:
            raise RuntimeError("grim failed: " + out.stderr.decode(errors="replace"))
        # Binary PPM: "P6", width, height, maximum value, then RGB triples.
        fields = out.stdout.split(maxsplit=4)
        if fields[0] != b"P6" or fields[3] != b"255":
            raise RuntimeError("grim wrote no 8-bit PPM")
        pixels = fields[4]
        return sum(1 for i in range(0, len(pixels) - 2, 3) if max(pixels[i:i + 3]) < 80)

    def stop(self) -> None:
        if os.environ.get("DORVAN_SWAY_DEBUG"):
            shutil.copy(self.log, os.environ["DORVAN_SWAY_DEBUG"])
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._dir.cleanup()


class VirtualPointer:
    """The test client that gives the compositor's seat a pointer."""

    def __init__(self, display: WaylandDisplay):
        binary = os.environ.get("DORVAN_VIRTUAL_POINTER")
        if not binary:
            raise RuntimeError("DORVAN_VIRTUAL_POINTER must name the virtual pointer client")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **display.env()}
        self.proc = subprocess.Popen([binary], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self._expect("ready")

    def _expect(self, word: str) -> None:
        assert self.proc.stdout is not None
        line = self.proc.stdout.readline().strip()
        if line != word:
            err = self.proc.stderr.read() if self.proc.poll() is not None and self.proc.stderr else ""
            raise RuntimeError(f"virtual pointer said {line!r}, not {word!r}: {err}")

    def _send(self, line: str) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        self._expect("ok")

    def move_to(self, x: int, y: int, extent: tuple[int, int]) -> None:
        self._send(f"abs {x} {y} {extent[0]} {extent[1]}")

    def move_by(self, dx: float, dy: float) -> None:
        self._send(f"rel {dx} {dy}")

    def stop(self) -> None:
        if self.proc.poll() is None:
            assert self.proc.stdin is not None
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def require_wayland_tools() -> None:
    missing = [t for t in ("sway", "swaymsg", "setpriv", "grim") if shutil.which(t) is None]
    if missing:
        raise RuntimeError("missing tools: " + ", ".join(missing))


def main(argv: list[str]) -> int:
    """`wayland.py run CMD...`: runs CMD in a Wayland session of its own."""
    if len(argv) < 3 or argv[1] != "run":
        print(main.__doc__)
        return 2
    require_wayland_tools()
    display = WaylandDisplay()
    try:
        env = dict(os.environ, **display.env(), GTK_A11Y="none", NO_AT_BRIDGE="1")
        env.pop("DISPLAY", None)
        return subprocess.run(argv[2:], env=env).returncode
    finally:
        display.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
