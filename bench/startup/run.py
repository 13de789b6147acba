#!/usr/bin/env python3
"""Start-up benchmark: time from process spawn to the first page load-finished,
for the application against the floor program, in the same session.

The application must be built with -DDORVAN_TEST_HOOKS=ON: run with
DORVAN_TEST_PROBE=1 it writes "probe: load-finished <uri>" to stderr, and with
DORVAN_EXIT_ON_LOAD=1 it exits after the first one. The floor program
(dorvan_startup_floor) writes "load-finished <uri>" and honours the same
DORVAN_EXIT_ON_LOAD. The driver sets both variables for both programs.

Each run gets a fresh temporary HOME and XDG folders, so neither program
finds caches or web storage from an earlier run. The two programs run
alternately, the order flipping every round, so that drift in the machine's
load falls on both. Uses the current DISPLAY, or its own Xvfb when DISPLAY is
unset; without a session bus in the environment it starts a private one so
that GLib does not autolaunch a bus that outlives the benchmark.

Only the Python standard library is used.
"""

import argparse
import json
import os
import queue
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from renderers import RENDERERS, parse_renderers, renderer_env, renderer_title  # noqa: E402

LOAD_FINISHED = re.compile(r"^(?:probe: )?load-finished (\S+)\s*$")
STDERR_TAIL = 20


class BenchError(Exception):
    pass


class Run:
    def __init__(self, seconds, uri):
        self.seconds = seconds
        self.uri = uri


def read_lines(stream, lines):
    """Reader thread: puts (arrival time, line) per line, then None at EOF."""
    for raw in iter(stream.readline, b""):
        lines.put((time.perf_counter(), raw.decode("utf-8", "replace").rstrip("\n")))
    lines.put(None)


def end_group(process):
    """Ends what is left of a run: the program we spawned and its helpers
    (WebKit's web and network processes), which share its process group."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def fresh_environment(base, root):
    env = dict(base)
    folders = {
        "HOME": "home",
        "XDG_CONFIG_HOME": "config",
        "XDG_DATA_HOME": "data",
        "XDG_CACHE_HOME": "cache",
        "XDG_STATE_HOME": "state",
        "XDG_RUNTIME_DIR": "runtime",
    }
    for variable, name in folders.items():
        path = os.path.join(root, name)
        os.mkdir(path, 0o700)
        env[variable] = path
    env["DORVAN_EXIT_ON_LOAD"] = "1"
    env["DORVAN_TEST_PROBE"] = "1"
    return env


def run_once(command, base_env, timeout):
    """Spawns the program and returns a Run with the seconds from spawn to
    its first load-finished line. Raises BenchError on a time-out, a missing
    line or a failed exit."""
    root = tempfile.mkdtemp(prefix="dorvan-startup-")
    try:
        env = fresh_environment(base_env, root)
        seen = []
        lines = queue.Queue()
        start = time.perf_counter()
        process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   start_new_session=True)
        reader = threading.Thread(target=read_lines, args=(process.stderr, lines), daemon=True)
        reader.start()
        deadline = start + timeout
        result = None
        try:
            while result is None:
                remaining = deadline - time.perf_counter()
                if remaining <= 0:
                    raise BenchError(f"no load-finished within {timeout} s")
                try:
                    item = lines.get(timeout=remaining)
                except queue.Empty:
                    continue
                if item is None:
                    try:
                        status = process.wait(timeout=5)
                    except subprocess.TimeoutExpired:
                        status = "none yet"
                    raise BenchError(f"stderr closed without load-finished "
                                     f"(exit status {status})")
                arrived, line = item
                seen.append(line)
                match = LOAD_FINISHED.match(line)
                if match:
                    result = Run(arrived - start, match.group(1))
            try:
                status = process.wait(timeout=max(1.0, deadline - time.perf_counter()))
            except subprocess.TimeoutExpired:
                raise BenchError("did not exit after load-finished "
                                 "(is DORVAN_EXIT_ON_LOAD honoured?)") from None
            if status != 0:
                raise BenchError(f"exit status {status} after load-finished")
            return result
        except BenchError as error:
            tail = "\n    ".join(seen[-STDERR_TAIL:]) or "(nothing)"
            raise BenchError(f"{command[0]}: {error}; stderr:\n    {tail}") from None
        finally:
            end_group(process)
            reader.join(timeout=5)
            process.stderr.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def start_xvfb():
    """Starts Xvfb on a free display; returns (process, ":N")."""
    xvfb = shutil.which("Xvfb")
    if xvfb is None:
        raise BenchError("DISPLAY is unset and Xvfb is not installed")
    read_end, write_end = os.pipe()
    process = subprocess.Popen([xvfb, "-displayfd", str(write_end), "-screen", "0",
                                "1920x1080x24", "-nolisten", "tcp"],
                               pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    os.close(write_end)
    try:
        number = read_first_line(read_end, 30, "Xvfb")
    except BenchError:
        stop(process)
        raise
    finally:
        os.close(read_end)
    return process, f":{number}"


def start_session_bus():
    """Starts a private session bus; returns (process, address) or None."""
    daemon = shutil.which("dbus-daemon")
    if daemon is None:
        return None
    process = subprocess.Popen([daemon, "--session", "--nofork", "--nopidfile",
                                "--print-address=1"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        address = read_first_line(process.stdout.fileno(), 30, "dbus-daemon")
    except BenchError:
        stop(process)
        raise
    return process, address


def read_first_line(fd, timeout, what):
    data = b""
    deadline = time.monotonic() + timeout
    while b"\n" not in data:
        remaining = deadline - time.monotonic()
        ready, _, _ = select.select([fd], [], [], max(0.0, remaining))
        if not ready:
            raise BenchError(f"{what} did not start within {timeout} s")
        chunk = os.read(fd, 256)
        if not chunk:
            raise BenchError(f"{what} exited while starting")
        data += chunk
    return data.split(b"\n", 1)[0].decode().strip()


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def summary(values):
    return {
        "median": statistics.median(values),
        "min": min(values),
        "max": max(values),
    }


def main(argv):
    parser = argparse.ArgumentParser(
        description="Compare the application's start-up (spawn to loader page "
                    "load-finished) with the floor program's.")
    parser.add_argument("--app", required=True, help="application binary (built with DORVAN_TEST_HOOKS=ON)")
    parser.add_argument("--floor", required=True, help="floor binary (dorvan_startup_floor)")
    parser.add_argument("--runs", type=int, default=15, help="measured runs of each program (default 15)")
    parser.add_argument("--warmup", type=int, default=1,
                        help="rounds run first and discarded, to fill the disk cache (default 1)")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds allowed per run (default 60)")
    parser.add_argument("--renderers", type=parse_renderers, default=list(RENDERERS),
                        help="renderer settings to measure, comma-separated: default (each program's own "
                             "choice), gl, cairo (forced on both); default: all three")
    parser.add_argument("--goal", type=float, default=1.3,
                        help="largest acceptable median ratio with each program's own renderer (default 1.3)")
    parser.add_argument("--like-goal", type=float, default=1.05,
                        help="largest acceptable median ratio with the same renderer forced on both "
                             "(default 1.05)")
    parser.add_argument("--check", action="store_true", help="exit with status 1 when a goal is missed")
    parser.add_argument("--json", metavar="FILE", help="also write the results as JSON to FILE")
    args = parser.parse_args(argv[1:])
    if args.runs < 1 or args.warmup < 0:
        parser.error("--runs must be at least 1 and --warmup at least 0")

    programs = {"app": os.path.abspath(args.app), "floor": os.path.abspath(args.floor)}
    for name, path in programs.items():
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            parser.error(f"--{name}: {path} is not an executable file")

    started = []
    base_env = dict(os.environ)
    # The product runs on X11; keep GTK off any Wayland session the caller has.
    base_env.pop("WAYLAND_DISPLAY", None)
    base_env["GDK_BACKEND"] = "x11"
    runs = {renderer: {"app": [], "floor": []} for renderer in args.renderers}
    try:
        if not base_env.get("DISPLAY"):
            xvfb, display = start_xvfb()
            started.append(xvfb)
            base_env["DISPLAY"] = display
        if not base_env.get("DBUS_SESSION_BUS_ADDRESS"):
            bus = start_session_bus()
            if bus is not None:
                started.append(bus[0])
                base_env["DBUS_SESSION_BUS_ADDRESS"] = bus[1]

        # Every round measures every renderer setting, so that drift in the
        # machine's load falls on all rows alike; within a setting the two
        # programs alternate, the order flipping every round.
        for round_index in range(args.warmup + args.runs):
            order = ["app", "floor"] if round_index % 2 == 0 else ["floor", "app"]
            for renderer in args.renderers:
                env = renderer_env(base_env, renderer)
                for name in order:
                    run = run_once([programs[name]], env, args.timeout)
                    if round_index >= args.warmup:
                        runs[renderer][name].append(run)
    except BenchError as error:
        print(f"startup benchmark failed: {error}", file=sys.stderr)
        return 1
    finally:
        for process in reversed(started):
            stop(process)

    print(f"start-up to load-finished, {args.runs} runs each "
          f"({args.warmup} warm-up round{'s' if args.warmup != 1 else ''} discarded), "
          f"DISPLAY={base_env['DISPLAY']}")
    results = {}
    all_met = True
    for renderer in args.renderers:
        found = runs[renderer]
        seconds = {name: [run.seconds for run in found[name]] for name in found}
        stats = {name: summary(values) for name, values in seconds.items()}
        ratio = stats["app"]["median"] / stats["floor"]["median"]
        paired = statistics.median(a / f for a, f in zip(seconds["app"], seconds["floor"]))
        goal = args.goal if RENDERERS[renderer] is None else args.like_goal
        met = ratio <= goal
        all_met = all_met and met
        print(f"  {renderer}: {renderer_title(renderer)}")
        print(f"    {'':6} {'median':>9} {'min':>9} {'max':>9}  first page")
        for name in ("app", "floor"):
            s = stats[name]
            # The application marks its own loads with a fragment of its own.
            uris = sorted({run.uri.split("#", 1)[0] for run in found[name]})
            print(f"    {name:6} {s['median']:8.3f}s {s['min']:8.3f}s {s['max']:8.3f}s  {', '.join(uris)}")
        print(f"    median ratio app/floor: {ratio:.3f} (goal <= {goal}: {'met' if met else 'MISSED'})")
        print(f"    median of paired ratios: {paired:.3f}")
        results[renderer] = {
            "gsk_renderer": RENDERERS[renderer],
            "seconds": seconds,
            "uris": {name: [run.uri for run in found[name]] for name in found},
            "stats": stats,
            "median_ratio": ratio,
            "paired_median_ratio": paired,
            "goal": goal,
            "goal_met": met,
        }

    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump({"runs": args.runs, "warmup": args.warmup, "renderers": results}, out, indent=2)
            out.write("\n")
    return 1 if args.check and not all_met else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
