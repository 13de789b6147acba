#!/usr/bin/env python3
"""First-pixel benchmark: what a player sees from the moment the process
starts, sampled from the X display as fast as the server hands out images.

For the application (test build) and the start-up floor, alternately, the
order flipping every round, each run with a fresh HOME: a sampler thread grabs
the window's rectangle of the screen over and over (tests/harness/frames.py)
from just before the spawn until a moment after the page's load-finished, and
sorts every changed image: "black" (nothing mapped yet), "light" (a tenth or
more of the window light: the toolkit's default background, a white page),
"dark" (the loader's background without the brick), "loader" (the loader's
background with the brick in the middle) or "other".

Prints, per program, the median time from spawn to the first frame in the
loader's look and to load-finished, and how many runs showed a light frame;
then the ratio of the application's first loader frame to the floor's
load-finished (goal <= 0.5) and of the two load-finished times. The sampler
costs CPU on the shared machine too; bench/startup/run.py is the steadier
figure for load-finished alone.

    python3 bench/startup/first_pixel.py --app build-test/src/dorvan-builder \\
        --floor build-test/bench/startup/dorvan_startup_floor --runs 9
"""

import argparse
import os
import pathlib
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent.parent / "tests" / "harness"))

import run as startup  # noqa: E402
from frames import Sampler  # noqa: E402


def run_once(command, base_env, display, timeout, after):
    root = tempfile.mkdtemp(prefix="dorvan-first-pixel-")
    sampler = Sampler(display)
    try:
        # The screen must be empty again before the next program starts.
        deadline = time.monotonic() + 10
        while sampler.grab().kind() != "black":
            if time.monotonic() > deadline:
                raise startup.BenchError("the screen did not clear between runs")
            time.sleep(0.05)
        env = startup.fresh_environment(base_env, root)
        env.pop("DORVAN_EXIT_ON_LOAD", None)
        lines = queue.Queue()
        sampler.start()
        spawned = time.monotonic()
        process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, start_new_session=True)
        reader = threading.Thread(target=startup.read_lines, args=(process.stderr, lines), daemon=True)
        reader.start()
        loaded = None
        try:
            while loaded is None:
                left = spawned + timeout - time.monotonic()
                if left <= 0:
                    raise startup.BenchError(f"{command[0]}: no load-finished within {timeout} s")
                try:
                    item = lines.get(timeout=left)
                except queue.Empty:
                    continue
                if item is None:
                    raise startup.BenchError(f"{command[0]}: ended before load-finished")
                if startup.LOAD_FINISHED.match(item[1]):
                    loaded = time.monotonic() - spawned
            time.sleep(after)
        finally:
            samples = sampler.stop()
            startup.end_group(process)
            reader.join(timeout=5)
            process.stderr.close()
        kinds = [(s.at - spawned, s.kind()) for s in samples]
        first_loader = next((t for t, k in kinds if k == "loader"), None)
        first_seen = next((k for _, k in kinds if k != "black"), None)
        return {
            "load_finished": loaded,
            "first_frame": next((t for t, k in kinds if k != "black"), None),
            "first_loader": first_loader,
            "first_seen": first_seen,
            "light": any(k == "light" for _, k in kinds),
            "frames": kinds,
            "grabs": sampler.grabs,
        }
    finally:
        sampler.close()
        shutil.rmtree(root, ignore_errors=True)


def report(renderer, results, goal):
    """Prints one renderer setting's rows; returns whether its goal was met."""
    def median(name, key):
        values = [r[key] for r in results[name] if r[key] is not None]
        return statistics.median(values) if values else None

    print(f"  {renderer}: {startup.renderer_title(renderer)}")
    for name in ("app", "floor"):
        fl = median(name, "first_loader")
        lf = median(name, "load_finished")
        light = sum(1 for r in results[name] if r["light"])
        firsts = sorted({str(r["first_seen"]) for r in results[name]})
        fl_text = f"{fl:.3f}s" if fl is not None else "never"
        ff = median(name, "first_frame")
        ff_text = f"{ff:.3f}s" if ff is not None else "never"
        print(f"    {name:6} first frame {ff_text:>8}  first loader frame {fl_text:>8}  load-finished {lf:.3f}s  "
              f"runs with a light frame {light}/{len(results[name])}  first non-black: {', '.join(firsts)}")
    floor_loaded = median("floor", "load_finished")
    app_first = median("app", "first_loader")
    paired = [a["first_loader"] / f["load_finished"] for a, f in zip(results["app"], results["floor"])
              if a["first_loader"] is not None]
    ratio = app_first / floor_loaded if app_first is not None else float("inf")
    met = ratio <= goal and not any(r["light"] for r in results["app"])
    print(f"    app first loader frame / floor load-finished: {ratio:.3f} "
          f"(paired median {statistics.median(paired) if paired else float('inf'):.3f}; "
          f"goal <= {goal} and no light frame: {'met' if met else 'MISSED'})")
    # What a bare program shows first, against its own load: the toolkit's
    # start and first frame take this share before any page can draw.
    floor_own = [f["first_frame"] / f["load_finished"] for f in results["floor"] if f["first_frame"] is not None]
    if floor_own:
        print(f"    floor's own first frame / its load-finished: {statistics.median(floor_own):.3f}")
    loaded_paired = statistics.median(a["load_finished"] / f["load_finished"]
                                      for a, f in zip(results["app"], results["floor"]))
    print(f"    app / floor load-finished (with the sampler running): "
          f"{median('app', 'load_finished') / floor_loaded:.3f} (paired median {loaded_paired:.3f})")
    return met


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--after", type=float, default=0.5, help="seconds sampled after load-finished (0.5)")
    parser.add_argument("--renderers", type=startup.parse_renderers, default=list(startup.RENDERERS),
                        help="renderer settings, comma-separated: default, gl, cairo (default: all three)")
    parser.add_argument("--goal", type=float, default=0.5)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--verbose", action="store_true", help="print every run's frame kinds")
    args = parser.parse_args(argv[1:])
    programs = {"app": os.path.abspath(args.app), "floor": os.path.abspath(args.floor)}

    started = []
    base_env = dict(os.environ)
    base_env.pop("WAYLAND_DISPLAY", None)
    base_env["GDK_BACKEND"] = "x11"
    base_env["GTK_A11Y"] = "none"
    results = {renderer: {"app": [], "floor": []} for renderer in args.renderers}
    try:
        if not base_env.get("DISPLAY"):
            xvfb, display = startup.start_xvfb()
            started.append(xvfb)
            base_env["DISPLAY"] = display
        if not base_env.get("DBUS_SESSION_BUS_ADDRESS"):
            bus = startup.start_session_bus()
            if bus is not None:
                started.append(bus[0])
                base_env["DBUS_SESSION_BUS_ADDRESS"] = bus[1]
        for round_index in range(args.warmup + args.runs):
            order = ["app", "floor"] if round_index % 2 == 0 else ["floor", "app"]
            for renderer in args.renderers:
                env = startup.renderer_env(base_env, renderer)
                for name in order:
                    r = run_once([programs[name]], env, base_env["DISPLAY"], args.timeout, args.after)
                    if args.verbose:
                        shown = []
                        for t, k in r["frames"]:
                            if not shown or shown[-1][1] != k:
                                shown.append((t, k))
                        print(f"  {renderer} {name}: load-finished {r['load_finished']:.3f}s, {r['grabs']} grabs: " +
                              ", ".join(f"{k}@{t:.3f}" for t, k in shown), file=sys.stderr)
                    if round_index >= args.warmup:
                        results[renderer][name].append(r)
    except startup.BenchError as error:
        print(f"first-pixel benchmark failed: {error}", file=sys.stderr)
        return 1
    finally:
        for process in reversed(started):
            startup.stop(process)

    print(f"first pixel, {args.runs} runs each ({args.warmup} warm-up discarded), DISPLAY={base_env['DISPLAY']}")
    met = [report(renderer, results[renderer], args.goal) for renderer in args.renderers]
    return 1 if args.check and not all(met) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
