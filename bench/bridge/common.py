"""Shared pieces of the bridge benchmarks: the end-to-end harness (private
Xvfb, fresh profile, local hosted origins), starting the application or the
floor program under it, and the figures."""

from __future__ import annotations

import json
import math
import os
import pathlib
import queue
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

# The start of a bridge benchmark's page script, inside its async function
# after `const P = __PARAMS__;`: `report`, `turn`, and `kind` with `call`.
PAGE_START = r"""  const report = (obj) => fetch("/__report", { method: "POST", body: JSON.stringify(obj) });
  // Blocks until the driver signals `name`; meanwhile the page does nothing.
  const turn = async (name) => {
    for (;;) {
      const r = await fetch("/__wait?name=" + encodeURIComponent(P.prefix + name));
      if (r.ok) return;
    }
  };
  // `kind` and `call`: get_mouse_delta through the page bridge in the
  // application, through the bare handler in the floor.
  let kind = "unknown";
  let call;
  const internals = window.__DORVAN_INTERNALS__;
  const floor = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.floor;
  if (internals) {
    kind = "app";
    call = () => internals.invoke("get_mouse_delta", {});
  } else if (floor) {
    kind = "floor";
    let next = 1;
    call = () => floor.postMessage(JSON.stringify({ id: next++, cmd: "get_mouse_delta", payload: {} }));
  }
"""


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


class SideBySide:
    """The application and the floor started side by side, each with a fresh
    profile, on the hosted page with `page_script` (its `__PARAMS__` replaced
    by `params` as JSON and a line `__PAGE_START__` by PAGE_START), and the
    page's reports sorted out per program and phase. A report of an earlier
    round, still on its way, does not count."""

    KINDS = ("app", "floor")

    def __init__(self, programs: dict[str, str], display: Display, hosted: HostedOrigins, bus_env: dict[str, str],
                 page_script: str, params: dict):
        self.hosted = hosted
        self.apps: dict[str, App] = {}
        self.profiles: dict[str, Profile] = {}
        self.stash: list[dict] = []
        while True:
            try:
                hosted.reports.get_nowait()
            except queue.Empty:
                break
        script = page_script.replace("  __PAGE_START__\n", PAGE_START).replace("__PARAMS__", json.dumps(params))
        hosted.set_script(script)
        try:
            for kind in self.KINDS:
                env = {**bus_env, **hosted.app_environment()}
                if kind == "floor":
                    env["DORVAN_FLOOR_URL"] = PRODUCTION + "/"
                self.profiles[kind] = Profile()
                self.apps[kind] = start(display, self.profiles[kind], programs[kind], env)
        except BaseException:
            self.close()
            raise

    def close(self) -> None:
        for app in self.apps.values():
            app.stop()
        for profile in self.profiles.values():
            profile.cleanup()

    def tails(self) -> str:
        return "".join(f"\n  {kind} stderr:\n    {stderr_tail(app)}" for kind, app in self.apps.items())

    def report(self, kind: str, phase: str, timeout: float) -> dict:
        """The next report of `kind` in `phase`; raises on a page error, a
        report from elsewhere than the hosted origin, a program that ended or
        the time-out."""
        deadline = time.monotonic() + timeout
        while True:
            for i, got in enumerate(self.stash):
                r = got["report"]
                if r.get("phase") == "error":
                    raise BenchError(f"{r.get('kind')}: page script failed: {r.get('script_error')}" + self.tails())
                if r.get("kind") == kind and r.get("phase") == phase:
                    del self.stash[i]
                    if got["host"].split(":")[0] != "vantoro.app":
                        raise BenchError(f"{kind}: report came from {got['host']!r}, not the hosted origin")
                    return r
            left = deadline - time.monotonic()
            if left <= 0:
                raise BenchError(f"no {phase} report of the {kind} within {timeout:.0f} s" + self.tails())
            for app_kind, app in self.apps.items():
                if app.proc.poll() is not None:
                    raise BenchError(f"the {app_kind} exited with status {app.proc.returncode}" + self.tails())
            try:
                self.stash.append(self.hosted.next_report(min(left, 1.0)))
            except queue.Empty:
                pass


def run_rounds(make_round, app: str, floor: str, rounds: int, progress) -> dict[str, list]:
    """Starts a private Xvfb, session bus and hosted origins, then runs
    `rounds` rounds: each is made by `make_round(number, programs, display,
    hosted, bus_env)`, measured and closed, and `progress(number, round,
    seconds)` told of it. Returns each program's `runs` in round order.
    Raises BenchError."""
    programs = {"app": check_binary(app, "--app"), "floor": check_binary(floor, "--floor")}
    require_tools("Xvfb", "openssl")
    runs: dict[str, list] = {kind: [] for kind in SideBySide.KINDS}
    display = Display()
    try:
        with SessionBus() as bus, HostedOrigins() as hosted:
            for number in range(rounds):
                began = time.monotonic()
                rnd = make_round(number, programs, display, hosted, bus.env())
                try:
                    rnd.measure()
                finally:
                    rnd.close()
                for kind in SideBySide.KINDS:
                    runs[kind].append(rnd.runs[kind])
                progress(number, rnd, time.monotonic() - began)
    finally:
        display.stop()
    return runs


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
