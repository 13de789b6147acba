#!/usr/bin/env python3
"""Link hand-over benchmark: wall time of a second start that hands one
vantoro:// link to the running instance and ends, for the application against
the floor (a bare GApplication with the same id), in the same session.

One instance of the application runs throughout (test build, so that its
probe line says when it is up); the second starts of both programs alternate,
the order flipping every round. Uses the current DISPLAY or its own Xvfb, and
always a private session bus. Only the Python standard library is used.
"""

import argparse
import os
import signal
import statistics
import subprocess
import tempfile
import time


def start_xvfb():
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-noreset"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as r:
        return proc, ":" + r.readline().strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--goal", type=float, default=2.0)
    parser.add_argument("--check", action="store_true", help="exit with status 1 when the goal is missed")
    args = parser.parse_args()

    xvfb = None
    display = os.environ.get("DISPLAY")
    if not display:
        xvfb, display = start_xvfb()
    bus = subprocess.Popen(["dbus-run-session", "--", "sh", "-c", 'echo "$DBUS_SESSION_BUS_ADDRESS"; exec sleep 100000'],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    home = tempfile.TemporaryDirectory(prefix="dorvan-bench-")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home.name, "DISPLAY": display,
           "DBUS_SESSION_BUS_ADDRESS": bus.stdout.readline().strip(), "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1",
           "GTK_A11Y": "none", "DORVAN_TEST_PROBE": "1"}
    primary = subprocess.Popen([args.app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    try:
        for line in primary.stderr:
            if "load-finished" in line:
                break
        times = {"app": [], "floor": []}
        rounds = []
        programs = [("app", args.app), ("floor", args.floor)]
        for i in range(args.runs + 1):
            order = programs if i % 2 == 0 else programs[::-1]
            for name, program in order:
                start = time.perf_counter()
                rc = subprocess.run([program, f"vantoro://bench/{name}/{i}"], env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, timeout=60).returncode
                took = time.perf_counter() - start
                if rc != 0:
                    raise SystemExit(f"{name} ended with status {rc}")
                if i > 0:  # the first round warms up
                    times[name].append(took)
            if i > 0:
                rounds.append(times["app"][-1] / times["floor"][-1])
        for name in ("app", "floor"):
            t = times[name]
            print(f"{name:6} median {statistics.median(t) * 1000:7.1f} ms  min {min(t) * 1000:7.1f} ms  "
                  f"max {max(t) * 1000:7.1f} ms")
        ratio = statistics.median(times["app"]) / statistics.median(times["floor"])
        print(f"ratio app/floor (medians): {ratio:.2f}")
        print(f"ratio app/floor (median of rounds): {statistics.median(rounds):.2f}")
        if args.check and ratio > args.goal:
            raise SystemExit(f"the hand-over costs {ratio:.2f} times the floor (goal {args.goal})")
    finally:
        os.killpg(primary.pid, signal.SIGTERM)
        primary.wait(10)
        os.killpg(bus.pid, signal.SIGTERM)
        bus.wait(10)
        if xvfb:
            xvfb.terminate()
            xvfb.wait(10)
        home.cleanup()


if __name__ == "__main__":
    main()
