"""Starts the real application for end-to-end tests: its own Xvfb, a fresh HOME
and XDG folders, the hosted origins of hosted.py, and the probe lines that the
test build writes to stderr."""

from __future__ import annotations

import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

BUNDLE_ID = "com.dazadozari.dorvanbuilder"


class Display:
    """A private Xvfb; picks a free display number itself."""

    def __init__(self, size: str = "1920x1080x24"):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as r:
            while not number.endswith(b"\n"):
                chunk = r.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        self.name = ":" + number.decode().strip()

    def env(self) -> dict[str, str]:
        return {"DISPLAY": self.name}

    def run(self, *cmd: str, check: bool = True) -> str:
        out = subprocess.run(cmd, env=dict(os.environ, DISPLAY=self.name), capture_output=True, text=True,
                             timeout=30)
        if check and out.returncode != 0:
            raise RuntimeError(f"{cmd} failed: {out.stderr}")
        return out.stdout

    def screenshot(self, path: pathlib.Path) -> pathlib.Path:
        path.parent.mkdir(parents=True, exist_ok=True)
        self.run("import", "-window", "root", str(path))
        return path

    def pixel(self, x: int, y: int) -> str:
        """The colour at (x, y) of the screen, as ImageMagick writes it."""
        return subprocess.run(
            f"import -window root -crop 1x1+{x}+{y} +repage png:- | convert png:- -format '%[pixel:p{{0,0}}]' info:",
            shell=True, env=dict(os.environ, DISPLAY=self.name), capture_output=True, text=True,
            timeout=30).stdout.strip()

    def wait_for_pixel(self, x: int, y: int, colours: tuple[str, ...], timeout: float = 20.0) -> str:
        """Polls until the pixel shows one of `colours`; returns the last colour seen."""
        deadline = time.monotonic() + timeout
        seen = self.pixel(x, y)
        while seen not in colours and time.monotonic() < deadline:
            time.sleep(0.25)
            seen = self.pixel(x, y)
        return seen

    def stop(self) -> None:
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


# Temporary folders of the tests are named as a player's folders may be, with
# a space and an accent, so every run happens under such a path.
TEMP_PREFIX = "dorvan test \u00e9 "


class Profile:
    """A fresh HOME for the application, kept across restarts within a test;
    its path holds a space and an accent unless `plain`."""

    def __init__(self, plain: bool = False):
        self._dir = tempfile.TemporaryDirectory(prefix="dorvan-home-" if plain else TEMP_PREFIX + "home-")
        self.home = pathlib.Path(self._dir.name)

    @property
    def data_dir(self) -> pathlib.Path:
        return self.home / ".local" / "share" / BUNDLE_ID

    @property
    def cache_dir(self) -> pathlib.Path:
        return self.home / ".cache" / BUNDLE_ID

    @property
    def migration_file(self) -> pathlib.Path:
        return self.data_dir / "hosted-origin-storage.json"

    def cleanup(self) -> None:
        self._dir.cleanup()


class App:
    """One run of the application; collects its stderr lines."""

    def __init__(self, display: Display, profile: Profile, extra_env: dict[str, str] | None = None,
                 init_script: str | None = None, args: tuple[str, ...] = (), binary: str | None = None):
        # `binary` runs another program the same way (a benchmark's floor).
        binary = binary or os.environ.get("DORVAN_APP")
        if not binary:
            raise RuntimeError("DORVAN_APP must name the test build of the application")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(profile.home),
            "GTK_A11Y": "none",
            "NO_AT_BRIDGE": "1",
            "DORVAN_TEST_PROBE": "1",
            "GDK_BACKEND": "x11",
            # Each run is its own instance unless a test gives it a session
            # bus: with one, a second start hands over to the first.
            "DBUS_SESSION_BUS_ADDRESS": "disabled:",
            # A sanitizer build of the application takes its options along.
            **{k: v for k, v in os.environ.items() if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")},
            **display.env(),
            **(extra_env or {}),
        }
        if init_script is not None:
            script_file = profile.home / "init-script.js"
            script_file.write_text(init_script)
            env["DORVAN_TEST_INIT_SCRIPT"] = str(script_file)
        self.lines: list[str] = []
        self._cond = threading.Condition()
        self.display = display
        self.proc = subprocess.Popen([binary, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True, errors="replace", start_new_session=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        assert self.proc.stderr is not None
        for line in self.proc.stderr:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for(self, pattern: str, timeout: float = 60.0, start: int = 0) -> re.Match:
        """The first stderr line (from index `start`) that matches `pattern`."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            index = start
            while True:
                while index < len(self.lines):
                    m = rx.search(self.lines[index])
                    if m:
                        return m
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and index >= len(self.lines)):
                    raise AssertionError(f"no line matching {pattern!r}; stderr so far:\n" + "\n".join(self.lines[-40:]))
                self._cond.wait(min(left, 0.5))

    def probes(self, prefix: str = "") -> list[str]:
        with self._cond:
            return [l[len("probe: "):] for l in self.lines if l.startswith("probe: " + prefix)]

    def window(self, timeout: float = 90.0) -> str:
        """The application's window id, once it is mapped. The deadline allows
        for a start-up on a loaded machine; an application that has ended
        fails at once with its last lines."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = self.display.run("xdotool", "search", "--name", "^Vantoro$", check=False).split()
            if out:
                return out[0]
            if self.proc.poll() is not None:
                with self._cond:
                    tail = "\n".join(self.lines[-40:])
                raise AssertionError(f"the application ended ({self.proc.returncode}) before its window appeared:\n{tail}")
            time.sleep(0.1)
        raise AssertionError("the window did not appear")

    def close_window(self) -> None:
        """Asks the window to close as a window manager does when the user
        clicks its close button (WM_DELETE_WINDOW)."""
        _send_delete_window(self.display.name, int(self.window()))

    def wait_exit(self, timeout: float = 30.0) -> int:
        code = self.proc.wait(timeout)
        self._reader.join(5)
        return code

    def stop(self) -> None:
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        # What the application left behind in its process group (a web
        # process's sandbox that outlived it) still holds the stderr pipe, and
        # the reader would wait for its end for ever.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self._reader.join(5)
        # Closing the pipe while the reader still reads it would wait for the
        # reader's lock.
        if self.proc.stderr is not None and not self._reader.is_alive():
            self.proc.stderr.close()


def descendants(root: int) -> list[int]:
    """Every process below `root` (children, their children...), from one
    reading of /proc."""
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = pathlib.Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            children.setdefault(int(stat[stat.rindex(")") + 2:].split()[1]), []).append(int(entry))
    out, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def group_members(group: int):
    """The /proc entries (pathlib paths) of the processes in process group
    `group`; a process that ends while it is looked at is left out."""
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if os.getpgid(int(entry.name)) == group:
                yield entry
        except (OSError, ProcessLookupError):
            continue


def stray_processes(group: int) -> list[dict]:
    """The running processes of an application's process group that belong to
    no running instance of it: what an ended instance left behind (its web or
    network processes, their sandboxes, its crash reporter). A running
    instance is a process of the application's executable that is not a crash
    reporter; it and all its descendants are not stray. Zombies hold nothing
    and are not listed."""
    table = {}
    for entry in group_members(group):
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            argv = [a.decode(errors="replace") for a in (entry / "cmdline").read_bytes().split(b"\0")[:-1]]
            try:
                exe = os.readlink(entry / "exe")
            except OSError:
                exe = ""
        except (OSError, ProcessLookupError):
            continue
        if fields[0] in ("Z", "X"):
            continue
        table[int(entry.name)] = {"pid": int(entry.name), "ppid": int(fields[1]), "argv": argv, "exe": exe}
    instances = {pid for pid, p in table.items()
                 if os.path.basename(p["exe"]).removesuffix(" (deleted)") == "dorvan-builder"
                 and not any(a.startswith("--crash-reporter-server") for a in p["argv"])}

    def in_instance(pid: int) -> bool:
        seen = set()
        while pid in table and pid not in seen:
            if pid in instances:
                return True
            seen.add(pid)
            pid = table[pid]["ppid"]
        return False

    return [p for pid, p in table.items() if not in_instance(pid)]


def _send_delete_window(display_name: str, window: int) -> None:
    """A WM_PROTOCOLS client message with WM_DELETE_WINDOW, through libX11."""
    import ctypes

    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(display_name.encode())
    if not display:
        raise RuntimeError(f"cannot open display {display_name}")
    try:
        event = Event()
        event.client.type = 33  # ClientMessage
        event.client.window = window
        event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.client.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
            raise RuntimeError("XSendEvent failed")
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def artifacts_dir() -> pathlib.Path:
    path = pathlib.Path(os.environ.get("DORVAN_ARTIFACTS") or tempfile.gettempdir()) / "e2e"
    path.mkdir(parents=True, exist_ok=True)
    return path


def require_tools(*tools: str) -> None:
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        raise RuntimeError("missing tools: " + ", ".join(missing))


class HostTestCase(unittest.TestCase):
    """A test class with its own Xvfb, shared by its tests, and a fresh
    profile (`self.profile`) for each test. `tools` names the programs the
    tests need besides Xvfb."""

    tools: tuple[str, ...] = ("xdotool",)
    # A HOME whose path needs no quoting, for tests whose subject is how a
    # plain path is handled.
    plain_home = False
    display: Display

    @classmethod
    def setUpClass(cls):
        require_tools("Xvfb", *cls.tools)
        cls.display = Display()

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()

    def setUp(self):
        self.profile = Profile(plain=self.plain_home)
        self.addCleanup(self.profile.cleanup)
