#!/usr/bin/env python3
"""Idle and frame pacing: what the application's whole process tree costs while
the game page calls `get_mouse_delta` once per animation frame, and how many
animation frames the page gets, against the floor program making the same call
per frame through its bare script-message handler with reply, in the same run.
Then what both trees cost while their pages sit open doing nothing.

Both programs load https://vantoro.app/ from the end-to-end harness (the same
loopback proxy, certificate and page script). The page finds the page bridge
(`window.__DORVAN_INTERNALS__`) in the application and the handler
(`webkit.messageHandlers.floor`) in the floor. In a frame turn it runs a
requestAnimationFrame loop for a given time: every callback asks for the next
frame and then makes one call, without waiting for the answer; the page counts
the callbacks, the gaps between their timestamps and the answers.

The two programs are started side by side, each with a fresh profile, and take
turns: one page runs its frame loop while the other waits (no frame requested,
one pending request to the harness), the order flipping every turn, so that
the load of a shared machine falls on both alike. Over each turn the driver
takes the CPU time of the running program's main process and of its whole tree
(the main process and every process in its session or below it: WebKit's web
and network processes), from each process's CPU clock (all its threads, those
that have ended included). Afterwards both pages sit idle at once, for the idle
phase.

Prints a table and the ratios application/floor: CPU time per second of frame
turns (goal <= 1.1), frames per second (goal >= 0.98) and idle CPU time (goal
<= 1.1, or within --idle-slack of the floor, since both are a few milliseconds
per second); also the median of the per-turn CPU ratios and each tree's CPU
time split into main, web, network and other processes. Exits 1 on an error, when a page got no frames, or when a call was
lost or answered wrongly; with --check also when a goal is missed."""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import queue
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bridge"))

from common import (PRODUCTION, BenchError, Display, HostedOrigins, SideBySide, median, quantile,  # noqa: E402
                    run_rounds, table)

PAGE_SCRIPT = r"""
(async () => {
  const P = __PARAMS__;
  __PAGE_START__
  try {
    if (!call) throw new Error("neither the page bridge nor the floor handler is present");
    const good = (v) => v && typeof v === "object" && v.dx === 0 && v.dy === 0 && Object.keys(v).length === 2;
    const first = await call();
    if (!good(first)) throw new Error("first answer was " + JSON.stringify(first));
    await report({ kind, phase: "ready" });

    // One frame loop of `ms` milliseconds: a call per animation frame, not
    // awaited, as a game reads the pointer while it draws.
    const frames = (ms) => new Promise((resolve) => {
      const s = { frames: 0, calls: 0, answered: 0, wrong: 0, failed: 0, pending: 0, maxPending: 0, gaps: [] };
      let last = null;
      const t0 = performance.now();
      const tick = (ts) => {
        if (last !== null) s.gaps.push(ts - last);
        last = ts;
        s.frames++;
        if (performance.now() - t0 >= ms) {
          s.ms = performance.now() - t0;
          resolve(s);
          return;
        }
        requestAnimationFrame(tick);
        s.calls++;
        s.pending++;
        s.maxPending = Math.max(s.maxPending, s.pending);
        call().then((v) => { s.pending--; s.answered++; if (!good(v)) s.wrong++; },
                    () => { s.pending--; s.failed++; });
      };
      requestAnimationFrame(tick);
    });
    // The calls of the last frames answer within the grace time, or count as lost.
    const settle = async (s) => {
      const until = performance.now() + P.graceMs;
      while (s.pending > 0 && performance.now() < until) await new Promise((r) => setTimeout(r, 10));
      return s;
    };

    await turn(kind + "-warmup");
    const warm = await settle(await frames(P.warmupMs));
    await report({ kind, phase: "warmup", frames: warm.frames });
    for (let t = 0; t < P.turns; t++) {
      await turn(kind + "-" + t);
      const s = await frames(P.turnMs);
      await report({ kind, phase: "turn", turn: t, ...(await settle(s)) });
    }
    await turn("idle-end");
    await report({ kind, phase: "done" });
  } catch (e) {
    await report({ kind, phase: "error", script_error: String((e && e.stack) || e) });
  }
})();
"""

KINDS = SideBySide.KINDS
LABELS = {"app": "application (page bridge)", "floor": "floor (bare handler)"}


def children_of() -> dict[int, list[int]]:
    out: dict[int, list[int]] = {}
    for entry in os.scandir("/proc"):
        if entry.name.isdigit():
            try:
                with open(f"/proc/{entry.name}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            out.setdefault(ppid, []).append(int(entry.name))
    return out


def stat_fields(pid: int) -> tuple[str, list[str]]:
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return text[text.index("(") + 1:text.rindex(")")], text.rsplit(")", 1)[1].split()


def process_cpu_ns(pid: int, fields: list[str]) -> int:
    """All CPU time of a process, every thread it has had included: its CPU
    clock (CPUCLOCK_SCHED of the thread group, in nanoseconds), or, should the
    clock be unavailable, utime + stime in clock ticks."""
    try:
        return time.clock_gettime_ns(((~pid) << 3) | 2)
    except OSError:
        return (int(fields[11]) + int(fields[12])) * 1_000_000_000 // os.sysconf("SC_CLK_TCK")


def tree_cpu(root: int) -> dict[tuple[int, str], tuple[str, int]]:
    """CPU time so far of `root` and of every process in its session or below
    it, by (pid, start time) so that a reused pid does not count as the same
    process: {(pid, start): (name, ns)}."""
    kids = children_of()
    pids, todo = {root}, [root]
    while todo:
        for child in kids.get(todo.pop(), []):
            if child not in pids:
                pids.add(child)
                todo.append(child)
    for entry in os.scandir("/proc"):
        if entry.name.isdigit() and int(entry.name) not in pids:
            try:
                if int(stat_fields(int(entry.name))[1][3]) == root:  # state ppid pgrp session
                    pids.add(int(entry.name))
            except (OSError, IndexError, ValueError):
                continue
    out = {}
    for pid in pids:
        try:
            name, fields = stat_fields(pid)
            out[(pid, fields[19])] = (name, process_cpu_ns(pid, fields))
        except (OSError, IndexError, ValueError):
            continue  # gone meanwhile
    return out


PROCESS_KINDS = ("main", "web", "network", "other")


def process_kind(is_root: bool, name: str) -> str:
    if is_root:
        return "main"
    # The kernel keeps 15 characters of a process's name.
    return {"WebKitWebProces": "web", "WebKitNetworkPr": "network"}.get(name, "other")


class CpuSpan:
    """CPU time of a program's main process and of its tree between two readings.
    A process that starts in between counts with all its time; one that ends in
    between is lost (counted in `ended`)."""

    def __init__(self, root: int):
        self.root = root
        self.before = tree_cpu(root)
        self.t0 = time.monotonic()

    def end(self) -> dict:
        after = tree_cpu(self.root)
        wall = time.monotonic() - self.t0
        per: dict[str, int] = {}
        kinds = dict.fromkeys(PROCESS_KINDS, 0)
        for key, (name, ns) in after.items():
            delta = ns - self.before.get(key, (name, 0))[1]
            per[f"{name}[{key[0]}]"] = delta
            kinds[process_kind(key[0] == self.root, name)] += delta
        return {"wall_s": wall, "main_ns": kinds["main"], "tree_ns": sum(per.values()), "kinds_ns": kinds,
                "per_process_ns": per, "ended": len(set(self.before) - set(after))}


class Run:
    """What one program did in a round."""

    def __init__(self):
        self.turns: list[dict] = []  # the page's figures per frame turn, with the CPU span
        self.idle: dict = {}
        self.processes: set[str] = set()


def gap_figures(gaps: list[float]) -> dict:
    """Frame gaps: their median, 99th percentile and how many ran past 1.5 times
    the median (frames the page did not get)."""
    mid = median(gaps)
    return {"median_ms": mid, "p99_ms": quantile(gaps, 0.99),
            "long": sum(1 for g in gaps if g > 1.5 * mid)}


class Round(SideBySide):
    def __init__(self, number: int, programs: dict[str, str], display: Display, hosted: HostedOrigins,
                 bus_env: dict[str, str], args: argparse.Namespace):
        self.number = number
        self.args = args
        self.turns = max(1, round(args.seconds / args.turn))
        self.params = {"prefix": f"r{number}-", "turns": self.turns, "turnMs": args.seconds * 1000.0 / self.turns,
                       "warmupMs": args.warmup * 1000.0, "graceMs": 2000}
        self.runs = {kind: Run() for kind in KINDS}
        super().__init__(programs, display, hosted, bus_env, PAGE_SCRIPT, self.params)

    def wait(self, seconds: float) -> None:
        """Sleeps, but stops the benchmark if a program ends or a page fails meanwhile."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            try:
                self.stash.append(self.hosted.next_report(min(left, 0.5)))
            except queue.Empty:
                pass
            for got in self.stash:
                if got["report"].get("phase") == "error":
                    self.report("", "", 0)  # raises with the page's error
            for kind, app in self.apps.items():
                if app.proc.poll() is not None:
                    raise BenchError(f"the {kind} exited with status {app.proc.returncode}" + self.tails())

    def measure(self) -> None:
        timeout = self.args.timeout
        for kind in KINDS:
            self.report(kind, "ready", timeout)
        # Start-up work (WebKit's spare web process, caches, the first
        # frames) must be over before anything counts.
        for kind in KINDS:
            self.hosted.signal(f"r{self.number}-{kind}-warmup")
            self.report(kind, "warmup", timeout + self.args.warmup)
        self.wait(self.args.settle)
        turn_s = self.params["turnMs"] / 1000.0
        for t in range(self.turns):
            order = KINDS if (t + self.number) % 2 == 0 else KINDS[::-1]
            for kind in order:
                span = CpuSpan(self.apps[kind].proc.pid)
                self.hosted.signal(f"r{self.number}-{kind}-{t}")
                r = self.report(kind, "turn", timeout + turn_s)
                cpu = span.end()
                self.runs[kind].processes.update(cpu["per_process_ns"])
                del r["kind"], r["phase"]
                self.runs[kind].turns.append({**r, "gaps": gap_figures(r["gaps"]), "gap_list": r["gaps"],
                                              "cpu": cpu})
        # Both pages idle at once: a request pending to the harness, no frame asked for.
        self.wait(self.args.settle)
        spans = {kind: CpuSpan(self.apps[kind].proc.pid) for kind in KINDS}
        self.wait(self.args.idle)
        for kind in KINDS:
            self.runs[kind].idle = spans[kind].end()
        self.hosted.signal(f"r{self.number}-idle-end")
        for kind in KINDS:
            self.report(kind, "done", timeout)


def summarise(runs: list[Run]) -> dict:
    turns = [t for run in runs for t in run.turns]
    wall = sum(t["cpu"]["wall_s"] for t in turns)
    page_s = sum(t["ms"] for t in turns) / 1000.0
    frames = sum(t["frames"] for t in turns)
    gaps = [g for t in turns for g in t["gap_list"]]
    idle_wall = sum(run.idle["wall_s"] for run in runs)
    return {
        "frame_wall_s": wall,
        "main_ms_per_s": sum(t["cpu"]["main_ns"] for t in turns) / 1e6 / wall,
        "tree_ms_per_s": sum(t["cpu"]["tree_ns"] for t in turns) / 1e6 / wall,
        "frames": frames,
        "fps": frames / page_s,
        "tree_us_per_frame": sum(t["cpu"]["tree_ns"] for t in turns) / 1e3 / max(frames, 1),
        "gaps": gap_figures(gaps),
        "calls": sum(t["calls"] for t in turns),
        "answered": sum(t["answered"] for t in turns),
        "wrong": sum(t["wrong"] for t in turns),
        "failed": sum(t["failed"] for t in turns),
        "max_pending": max((t["maxPending"] for t in turns), default=0),
        "idle_wall_s": idle_wall,
        "idle_main_ms_per_s": sum(run.idle["main_ns"] for run in runs) / 1e6 / idle_wall,
        "idle_tree_ms_per_s": sum(run.idle["tree_ns"] for run in runs) / 1e6 / idle_wall,
        "kinds_ms_per_s": {k: sum(t["cpu"]["kinds_ns"][k] for t in turns) / 1e6 / wall for k in PROCESS_KINDS},
        "idle_kinds_ms_per_s": {k: sum(run.idle["kinds_ns"][k] for run in runs) / 1e6 / idle_wall
                                for k in PROCESS_KINDS},
        "turn_tree_ms_per_s": [t["cpu"]["tree_ns"] / 1e6 / t["cpu"]["wall_s"] for t in turns],
        "ended": sum(t["cpu"]["ended"] for t in turns) + sum(run.idle["ended"] for run in runs),
        "processes": sorted({p.split("[")[0] for run in runs for p in run.processes}),
    }


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--app", required=True, help="the application built with -DDORVAN_TEST_HOOKS=ON")
    ap.add_argument("--floor", required=True, help="dorvan_bridge_floor")
    ap.add_argument("--seconds", type=float, default=30, help="seconds of frame loop per program (default 30)")
    ap.add_argument("--turn", type=float, default=5, help="seconds per turn (default 5)")
    ap.add_argument("--idle", type=float, default=10, help="seconds of the idle phase (default 10)")
    ap.add_argument("--warmup", type=float, default=2, help="seconds of unmeasured frame loop first (default 2)")
    ap.add_argument("--settle", type=float, default=3,
                    help="seconds both pages rest before the turns and before the idle phase (default 3)")
    ap.add_argument("--rounds", type=int, default=1, help="pairs of processes started (default 1)")
    ap.add_argument("--timeout", type=float, default=120, help="seconds to wait for any one report (default 120)")
    ap.add_argument("--cpu-goal", type=float, default=1.1, help="goal for CPU app/floor (default 1.1)")
    ap.add_argument("--frames-goal", type=float, default=0.98, help="goal for frames/s app/floor (default 0.98)")
    ap.add_argument("--idle-slack", type=float, default=2.0,
                    help="idle CPU within this many ms per second of the floor meets the goal too (default 2)")
    ap.add_argument("--check", action="store_true", help="exit 1 when a goal is missed")
    ap.add_argument("--json", help="write every measurement to this file")
    args = ap.parse_args()
    if args.seconds <= 0 or args.turn <= 0 or args.idle <= 0 or args.rounds < 1 or args.warmup < 0 or args.settle < 0:
        ap.error("need positive --seconds, --turn and --idle, --rounds >= 1, and --warmup, --settle >= 0")

    def progress(number: int, rnd: Round, seconds: float) -> None:
        print(f"round {number + 1}/{args.rounds} done ({seconds:.1f} s)", file=sys.stderr, flush=True)

    try:
        runs: dict[str, list[Run]] = run_rounds(lambda number, *harness: Round(number, *harness, args), args.app,
                                                args.floor, args.rounds, progress)
    except BenchError as error:
        print(f"frame_pacing: {error}", file=sys.stderr)
        return 1

    fig = {kind: summarise(runs[kind]) for kind in KINDS}
    turns = len(runs["app"][0].turns)
    print(f"get_mouse_delta once per animation frame on {PRODUCTION}/: {args.rounds} round(s), "
          f"{args.seconds:g} s of frames per program in {turns} turn(s), order flipping every turn; "
          f"then {args.idle:g} s with both pages idle", flush=True)
    print("CPU in ms of CPU time per second (1000 = one core busy); tree = main process and its WebKit processes")
    rows = []
    for kind in KINDS:
        f = fig[kind]
        rows.append([LABELS[kind], f"{f['main_ms_per_s']:.1f}", f"{f['tree_ms_per_s']:.1f}",
                     f"{f['tree_us_per_frame']:.0f}", f"{f['fps']:.2f}", f"{f['gaps']['median_ms']:.1f}",
                     f"{f['gaps']['p99_ms']:.1f}", str(f["gaps"]["long"]),
                     f"{f['idle_main_ms_per_s']:.2f}", f"{f['idle_tree_ms_per_s']:.2f}"])
    print(table(["program", "CPU main", "CPU tree", "tree µs/frame", "frames/s", "gap ms", "gap p99",
                 "long gaps", "idle main", "idle tree"], rows))
    a, f = fig["app"], fig["floor"]

    def ratio(x: float, y: float) -> float:
        return x / y if y > 0 else float("inf") if x > 0 else 1.0

    ratios = {name: ratio(a[key], f[key]) for name, key in (
        ("cpu_main", "main_ms_per_s"), ("cpu_tree", "tree_ms_per_s"), ("fps", "fps"),
        ("idle_main", "idle_main_ms_per_s"), ("idle_tree", "idle_tree_ms_per_s"))}
    # Each application turn against the floor turn next to it: steadier when
    # the load of the machine changes during the run.
    turn_ratios = [x / y for x, y in zip(a["turn_tree_ms_per_s"], f["turn_tree_ms_per_s"]) if y > 0]
    ratios["cpu_tree_turns_median"] = median(turn_ratios)
    print(f"ratios app/floor: CPU tree {ratios['cpu_tree']:.2f} (main {ratios['cpu_main']:.2f}; goal <= "
          f"{args.cpu_goal}), frames/s {ratios['fps']:.3f} (goal >= {args.frames_goal}), idle CPU tree "
          f"{ratios['idle_tree']:.2f} (main {ratios['idle_main']:.2f}; goal <= {args.cpu_goal} or within "
          f"{args.idle_slack:g} ms/s)")
    print(f"median of the per-turn CPU tree ratios: {ratios['cpu_tree_turns_median']:.2f} over {len(turn_ratios)} "
          f"pairs of turns (ms/s per turn: app {' '.join(f'{v:.0f}' for v in a['turn_tree_ms_per_s'])}; floor "
          f"{' '.join(f'{v:.0f}' for v in f['turn_tree_ms_per_s'])})")
    for kind in KINDS:
        k = fig[kind]
        print(f"{kind} CPU by process, ms/s: frames " + ", ".join(f"{n} {v:.1f}" for n, v in k["kinds_ms_per_s"].items())
              + "; idle " + ", ".join(f"{n} {v:.2f}" for n, v in k["idle_kinds_ms_per_s"].items()))
    for kind in KINDS:
        k = fig[kind]
        print(f"{kind}: {k['calls']} calls, {k['answered']} answered, {k['failed']} rejected, {k['wrong']} wrong, "
              f"at most {k['max_pending']} pending at once; processes: {', '.join(k['processes'])}"
              + (f"; {k['ended']} ended during a span (their time is missing)" if k["ended"] else ""))

    if args.json:
        with open(args.json, "w") as out:
            json.dump({"args": vars(args), "figures": fig, "ratios": ratios,
                       "runs": {kind: [{"turns": r.turns, "idle": r.idle} for r in v] for kind, v in runs.items()}},
                      out, indent=1)

    failures = []
    for kind in KINDS:
        k = fig[kind]
        if k["frames"] == 0:
            failures.append(f"the {kind}'s page got no animation frames")
        lost = k["calls"] - k["answered"] - k["failed"]
        if lost or k["failed"] or k["wrong"]:
            failures.append(f"the {kind}: of {k['calls']} calls {lost} got no answer, {k['failed']} were rejected "
                            f"and {k['wrong']} answered other than {{\"dx\":0,\"dy\":0}}")
    if failures:
        for line in failures:
            print("frame_pacing: " + line, file=sys.stderr)
        return 1
    if args.check:
        missed = []
        if ratios["cpu_tree"] > args.cpu_goal:
            missed.append(f"CPU tree ratio {ratios['cpu_tree']:.2f} > {args.cpu_goal}")
        if ratios["fps"] < args.frames_goal:
            missed.append(f"frames ratio {ratios['fps']:.3f} < {args.frames_goal}")
        if (ratios["idle_tree"] > args.cpu_goal
                and a["idle_tree_ms_per_s"] - f["idle_tree_ms_per_s"] > args.idle_slack):
            missed.append(f"idle CPU ratio {ratios['idle_tree']:.2f} > {args.cpu_goal}, "
                          f"{a['idle_tree_ms_per_s'] - f['idle_tree_ms_per_s']:.2f} ms/s above the floor")
        if missed:
            print("frame_pacing: goal missed: " + "; ".join(missed), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
