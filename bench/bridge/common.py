"""Shared pieces of the bridge benchmarks: the end-to-end harness (private
Xvfb, fresh profile, local hosted origins), starting the application or the
floor program under it, and the figures."""

from __future__ import annotations

import math
import os
import pathlib
import select
import shutil
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "harness"))

from app import App, Display, Profile, require_tools  # noqa: E402,F401
from hosted import HostedOrigins  # noqa: E402,F401

PRODUCTION = "https://vantoro.app"


class BenchError(Exception):
    pass


class SessionBus:
    """A private session bus for the programs under test, so that GLib does
    not autolaunch one per program that outlives the benchmark. Without
    dbus-daemon the programs get no bus address at all."""

    def __init__(self):
        self.proc: subprocess.Popen | None = None
        self.address = ""

    def __enter__(self) -> "SessionBus":
        daemon = shutil.which("dbus-daemon")
        if daemon is None:
            return self
        self.proc = subprocess.Popen([daemon, "--session", "--nofork", "--nopidfile", "--print-address=1"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        data = b""
        deadline = time.monotonic() + 30
        fd = self.proc.stdout.fileno()
        while b"\n" not in data:
            ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(fd, 256) if ready else b""
            if not chunk:
                self.__exit__()
                raise BenchError("dbus-daemon did not start")
            data += chunk
        self.address = data.split(b"\n", 1)[0].decode().strip()
        return self

    def env(self) -> dict[str, str]:
        return {"DBUS_SESSION_BUS_ADDRESS": self.address} if self.address else {}

    def __exit__(self, *exc) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc is not None and self.proc.stdout is not None:
            self.proc.stdout.close()


def check_binary(path: str, what: str) -> str:
    if not os.path.isfile(path) or not os.access(path, os.X_OK):
        raise BenchError(f"{what} {path!r} is not an executable file")
    return os.path.abspath(path)


def start(display: Display, profile: Profile, binary: str, env: dict[str, str],
          init_script: str | None = None) -> App:
    return App(display, profile, extra_env=env, init_script=init_script, binary=binary)


def session_cpu_ns(session: int) -> int:
    """CPU time used so far by every live process of a session (a program
    under test and the WebKit processes it started), in nanoseconds, from the
    scheduler's per-thread run times. Unlike wall time it does not grow when
    other work on a shared machine keeps the program waiting."""
    total = 0
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[3]) != session:  # fields after "pid (comm)": state ppid pgrp session
                continue
            for task in os.scandir(f"/proc/{entry.name}/task"):
                with open(f"{task.path}/schedstat") as f:
                    total += int(f.read().split()[0])
        except (OSError, IndexError, ValueError):
            continue  # gone meanwhile
    return total


def stderr_tail(app: App, count: int = 25) -> str:
    return "\n    ".join(app.lines[-count:]) or "(nothing)"


def quantile(values: list[float], q: float) -> float:
    """Linear-interpolated quantile, q in [0, 1]."""
    ordered = sorted(values)
    if not ordered:
        return math.nan
    pos = (len(ordered) - 1) * q
    low = math.floor(pos)
    high = math.ceil(pos)
    return ordered[low] + (ordered[high] - ordered[low]) * (pos - low)


def median(values: list[float]) -> float:
    return statistics.median(values) if values else math.nan


def table(header: list[str], rows: list[list[str]]) -> str:
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    lines = []
    for n, row in enumerate([header, *rows]):
        cells = [str(c).ljust(widths[0]) if i == 0 else str(c).rjust(widths[i]) for i, c in enumerate(row)]
        lines.append("  ".join(cells).rstrip())
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)
