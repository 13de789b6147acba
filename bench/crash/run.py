#!/usr/bin/env python3
"""Crash-capture benchmark for the running application: the time from the
fault to the end of the minidump and the dump's size, and what capture adds
to a crash, against a floor measured in the same session: the same crash of
the same application with native capture off (its reporter cannot listen), for
which the process simply dies.

The application must be built with -DDORVAN_TEST_HOOKS=ON. With
DORVAN_TEST_CRASH_AFTER_MS it faults on a thread of its own that long after
start-up and writes "probe: crash-trigger <CLOCK_MONOTONIC ns>" just before;
the reporter writes "probe: minidump <file> <bytes> <ns from fault to end>".
The driver takes the end of each run as the moment its wait for the process
returns (Python's monotonic clock is the same CLOCK_MONOTONIC). Runs alternate
between capture on and off, the order flipping every round.

Uses the end-to-end harness (private Xvfb, fresh HOME per run) and a
private session bus (bench/bridge/common.py).
"""

import argparse
import json
import os
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "harness"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bridge"))

from app import App, Display, Profile  # noqa: E402
from common import BenchError, SessionBus  # noqa: E402


def one_run(display, bus, app_path, capture, delay_ms, timeout):
    profile = Profile()
    env = {"DORVAN_TEST_CRASH_AFTER_MS": str(delay_ms), **bus.env()}
    if not capture:
        # Socket paths in this folder are too long for a local socket, so
        # the reporter cannot listen and the application runs without it.
        tmp = profile.home / ("t" * 110)
        tmp.mkdir()
        env["TMPDIR"] = str(tmp)
    app = App(display, profile, extra_env=env, binary=app_path)
    try:
        trigger = app.wait_for(r"^probe: crash-trigger (\d+)$", timeout=timeout)
        code = app.proc.wait(timeout)
        died = time.monotonic_ns()
        if code != -11:
            raise BenchError(f"the application ended with {code}, not SIGSEGV")
        result = {"fault_to_death_ms": (died - int(trigger.group(1))) / 1e6}
        dumps = app.probes("minidump ")
        if capture:
            if len(dumps) != 1:
                raise BenchError("expected one minidump probe, got: " + repr(dumps))
            _, _, size, ns = dumps[0].split()
            result.update(dump_bytes=int(size), fault_to_dump_ms=int(ns) / 1e6)
        elif dumps:
            raise BenchError("a dump was written with capture off")
        return result
    finally:
        app.stop()
        profile.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", required=True)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--delay-ms", type=int, default=2500, help="crash this long after start-up")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--json")
    args = parser.parse_args()

    display = Display()
    runs = {"on": [], "off": []}
    try:
        with SessionBus() as bus:
            for i in range(args.runs):
                order = ("on", "off") if i % 2 == 0 else ("off", "on")
                for mode in order:
                    runs[mode].append(one_run(display, bus, args.app, mode == "on", args.delay_ms, args.timeout))
    except (BenchError, AssertionError) as e:
        print(f"crash bench: {e}", file=sys.stderr)
        return 1
    finally:
        display.stop()

    def med(mode, key):
        return statistics.median(r[key] for r in runs[mode])

    on_death, off_death = med("on", "fault_to_death_ms"), med("off", "fault_to_death_ms")
    dumps = [r["fault_to_dump_ms"] for r in runs["on"]]
    sizes = [r["dump_bytes"] for r in runs["on"]]
    print(f"runs per mode: {args.runs}")
    print(f"fault -> end of dump:      median {statistics.median(dumps):.1f} ms "
          f"(min {min(dumps):.1f}, max {max(dumps):.1f})")
    print(f"dump size:                 median {statistics.median(sizes) / 1024:.0f} KiB "
          f"(min {min(sizes) / 1024:.0f}, max {max(sizes) / 1024:.0f})")
    print(f"fault -> death, capture:   median {on_death:.1f} ms")
    print(f"fault -> death, floor:     median {off_death:.1f} ms (capture off)")
    print(f"capture adds:              {on_death - off_death:.1f} ms to a crash")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(runs, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
