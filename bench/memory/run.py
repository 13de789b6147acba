#!/usr/bin/env python3
"""Memory of the whole process tree at the hosted page: the application
against the floor program doing the same work in the same session.

Both programs start on a page of their own custom scheme that replaces itself
with the hosted page of the harness (tests/harness/hosted.py), each with a
fresh HOME, under the same Xvfb and with WebKit's default sandbox. Once the
hosted page has loaded and the tree has settled, the proportional set size
(PSS, from /proc/<pid>/smaps_rollup) of the program and every descendant
(web, network and GPU processes, their sandbox helpers and D-Bus proxies) is
summed. Rounds alternate the order; the medians and their ratio are printed.

    python3 bench/memory/run.py --app build-test/app/dorvan-builder \\
        --floor build-test/bench/memory/dorvan_memory_floor
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "harness"))

from app import App, Display, Profile  # noqa: E402
from hosted import HostedOrigins  # noqa: E402

HOSTED = "https://vantoro.app/"


def tree(root: int) -> list[int]:
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = pathlib.Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            children.setdefault(ppid, []).append(int(entry))
    out, todo = [root], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def pss_kib(pid: int) -> int:
    try:
        for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def comm(pid: int) -> str:
    try:
        return pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"


def is_reporter(pid: int) -> bool:
    try:
        return b"--crash-reporter-server=" in pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return False


def measure(display: Display, hosted: HostedOrigins, binary: str, ready: str, settle: float) -> dict:
    profile = Profile()
    env = dict(hosted.app_environment(), DORVAN_FLOOR_TARGET=HOSTED)
    app = App(display, profile, extra_env=env, binary=binary)
    try:
        app.wait_for(ready, 90)
        time.sleep(settle)
        pids = tree(app.proc.pid)
        sizes = {pid: pss_kib(pid) for pid in pids}
        # The crash reporter: the application's own executable started with
        # the reporter argument.
        reporter = [p for p in pids if p != app.proc.pid and is_reporter(p)]
        return {
            "pss_mib": sum(sizes.values()) / 1024,
            "reporter_pss_mib": sum(sizes[p] for p in reporter) / 1024 if reporter else None,
            "processes": len([p for p in pids if sizes[p] > 0]),
            "by_name": sorted(((comm(p), round(s / 1024, 1)) for p, s in sizes.items() if s > 0),
                              key=lambda x: -x[1]),
        }
    finally:
        app.stop()
        profile.cleanup()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--app", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--settle", type=float, default=5.0, help="seconds between the hosted page and the reading")
    ap.add_argument("--goal", type=float, default=1.1)
    ap.add_argument("--check", action="store_true", help="exit with status 1 when the goal is missed")
    ap.add_argument("--json", help="file for every measurement")
    args = ap.parse_args()

    display = Display()
    results: dict[str, list[dict]] = {"app": [], "floor": []}
    try:
        with HostedOrigins() as hosted:
            programs = [("app", args.app, r"^probe: load-finished https://vantoro\.app/$"),
                        ("floor", args.floor, r"^load-finished https://vantoro\.app/$")]
            for round_ in range(args.runs):
                for name, binary, ready in (programs if round_ % 2 == 0 else programs[::-1]):
                    results[name].append(measure(display, hosted, binary, ready, args.settle))
    finally:
        display.stop()

    app = statistics.median(r["pss_mib"] for r in results["app"])
    floor = statistics.median(r["pss_mib"] for r in results["floor"])
    for name in ("app", "floor"):
        last = results[name][-1]
        print(f"{name:5s} median {statistics.median(r['pss_mib'] for r in results[name]):7.1f} MiB PSS, "
              f"{last['processes']} processes: " + ", ".join(f"{n} {s}" for n, s in last["by_name"]))
    reporter = [r["reporter_pss_mib"] for r in results["app"] if r["reporter_pss_mib"] is not None]
    if reporter:
        print(f"crash reporter median {statistics.median(reporter):.1f} MiB PSS (of the app's total)")
    ratio = app / floor
    print(f"ratio app/floor {ratio:.3f} (goal <= {args.goal})")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(results, indent=2))
    return 1 if args.check and ratio > args.goal else 0


if __name__ == "__main__":
    sys.exit(main())
