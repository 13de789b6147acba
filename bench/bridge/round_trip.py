#!/usr/bin/env python3
"""Bridge round trip: `get_mouse_delta` called from the hosted page through the
application's page bridge, against the floor program's bare script-message
handler with reply answering the same JSON, in the same run.

Both programs load https://vantoro.app/ from the end-to-end harness (the same
loopback proxy, certificate and page), and the same page script times them:
`performance.now()` may tick in whole milliseconds, so it times batches of
sequential awaited calls and takes each batch's time divided by its size as
one per-call figure. Then it makes one long run of sequential calls; in the
application the page also watches the bridge's request and answer events and
counts the answers by call id, so that a lost or duplicated answer shows.

Each round starts both programs side by side, each with a fresh profile, and
lets one page run at a time: the pages take turns of a few batches, the order
flipping every turn, so that the load of a shared machine falls on both alike.
Prints a table, the ratio application/floor and the answer count. Exits 1 on an
error or a lost, duplicated or wrong answer (and, with --check, when the goal
is missed)."""

from __future__ import annotations

import argparse
import json
import sys

from common import (PRODUCTION, BenchError, Display, HostedOrigins, SideBySide, median, quantile, run_rounds,
                    session_cpu_ns, table)

PAGE_SCRIPT = r"""
(async () => {
  const P = __PARAMS__;
  __PAGE_START__
  try {
    if (!call) throw new Error("neither the page bridge nor the floor handler is present");

    // The clock's step: the smallest non-zero difference of successive readings.
    let step = Infinity;
    for (let last = performance.now(), seen = 0; seen < 20; ) {
      const t = performance.now();
      if (t !== last) { step = Math.min(step, t - last); last = t; seen++; }
    }

    let wrong = 0;
    const check = (v) => {
      if (!(v && typeof v === "object" && v.dx === 0 && v.dy === 0 && Object.keys(v).length === 2)) wrong++;
    };
    const first = await call();
    check(first);
    for (let i = 0; i < P.warmup; i++) check(await call());
    await report({ kind, phase: "ready", step, first });

    for (let block = 0; block < P.blocks; block++) {
      await turn(kind + "-" + block);
      const batches = [];
      for (let b = 0; b < P.batchesPerBlock; b++) {
        const t0 = performance.now();
        for (let i = 0; i < P.batchSize; i++) check(await call());
        batches.push(performance.now() - t0);
      }
      await report({ kind, phase: "block", block, batches });
    }

    // Long run. A call that is never answered would stop the loop for good:
    // a watchdog gives up after 10 s without progress. In the application the
    // page counts the bridge's answers by call id.
    await turn(kind + "-long");
    const requested = new Set();
    const answers = new Map();
    let counting = false;
    if (kind === "app") {
      // The bridge's events carry JSON text or, in the page's own world, an object.
      const idOf = (detail) => (typeof detail === "string" ? JSON.parse(detail) : detail).id;
      document.addEventListener("__dorvan_ipc_request__", (e) => {
        if (counting) requested.add(idOf(e.detail));
      });
      document.addEventListener("__dorvan_ipc_response__", (e) => {
        if (!counting) return;
        const id = idOf(e.detail);
        answers.set(id, (answers.get(id) || 0) + 1);
      });
    }
    let progress = 0, seenProgress = -1, giveUp;
    const stalled = new Promise((_, reject) => { giveUp = reject; });
    stalled.catch(() => {});
    const watchdog = setInterval(() => {
      if (progress === seenProgress) giveUp(new Error("no answer for 10 s"));
      seenProgress = progress;
    }, 10000);
    const wrongBefore = wrong;
    let stall = null;
    counting = true;
    const t0 = performance.now();
    try {
      for (; progress < P.calls; progress++) check(await Promise.race([call(), stalled]));
    } catch (e) {
      stall = { after: progress, error: String(e) };
    }
    const longMs = performance.now() - t0;
    clearInterval(watchdog);
    // Late or duplicated answers would arrive now.
    await new Promise((r) => setTimeout(r, P.graceMs));
    counting = false;

    const count = { requests: requested.size, once: 0, missing: 0, duplicated: 0, unexpected: 0 };
    if (kind === "app") {
      for (const id of requested) {
        const n = answers.get(id) || 0;
        if (n === 1) count.once++;
        else if (n === 0) count.missing++;
        else count.duplicated++;
      }
      for (const id of answers.keys()) if (!requested.has(id)) count.unexpected++;
    }
    await report({
      kind, phase: "long", wrong,
      long: { calls: progress, ms: longMs, wrong: wrong - wrongBefore, stall, count },
    });
  } catch (e) {
    await report({ kind, phase: "error", script_error: String((e && e.stack) || e) });
  }
})();
"""

KINDS = SideBySide.KINDS


class Run:
    """What one process reported."""

    def __init__(self, kind: str):
        self.kind = kind
        self.per_call_us: list[float] = []
        self.block_medians: list[float] = []
        self.step_ms = float("nan")
        self.long: dict = {}
        self.wrong = 0
        # CPU time of all the program's processes over its turns, and the calls made in them.
        self.cpu_ns = 0
        self.cpu_calls = 0
        self.block_cpu: list[float] = []

    @property
    def long_mean_us(self) -> float:
        calls = self.long.get("calls", 0)
        return self.long["ms"] * 1000.0 / calls if calls else float("nan")


class Round(SideBySide):
    """Both programs started side by side on the hosted page; the driver lets
    one of them run at a time, block by block, alternating which goes first."""

    def __init__(self, number: int, programs: dict[str, str], display: Display, hosted: HostedOrigins,
                 bus_env: dict[str, str], args: argparse.Namespace):
        self.number = number
        self.timeout = args.timeout
        self.blocks = args.batches // args.block
        self.params = {"prefix": f"r{number}-", "warmup": args.warmup, "blocks": self.blocks,
                       "batchesPerBlock": args.block, "batchSize": args.batch_size, "calls": args.calls,
                       "graceMs": 500}
        self.runs = {kind: Run(kind) for kind in KINDS}
        super().__init__(programs, display, hosted, bus_env, PAGE_SCRIPT, self.params)

    def report(self, kind: str, phase: str) -> dict:
        return super().report(kind, phase, self.timeout)

    def measure(self) -> None:
        for kind in KINDS:
            ready = self.report(kind, "ready")
            self.runs[kind].step_ms = ready["step"]
        for block in range(self.blocks):
            order = KINDS if (block + self.number) % 2 == 0 else KINDS[::-1]
            for kind in order:
                cpu_before = session_cpu_ns(self.apps[kind].proc.pid)
                self.hosted.signal(f"r{self.number}-{kind}-{block}")
                r = self.report(kind, "block")
                cpu = session_cpu_ns(self.apps[kind].proc.pid) - cpu_before
                calls = self.params["batchesPerBlock"] * self.params["batchSize"]
                self.runs[kind].cpu_ns += cpu
                self.runs[kind].cpu_calls += calls
                self.runs[kind].block_cpu.append(cpu / 1000.0 / calls)
                per_call = [b * 1000.0 / self.params["batchSize"] for b in r["batches"]]
                self.runs[kind].per_call_us += per_call
                self.runs[kind].block_medians.append(median(per_call))
        for kind in (KINDS if self.number % 2 == 0 else KINDS[::-1]):
            self.hosted.signal(f"r{self.number}-{kind}-long")
            r = self.report(kind, "long")
            self.runs[kind].long = r["long"]
            self.runs[kind].wrong = r["wrong"]
        if any("invoke key" in line for line in self.apps["app"].lines):
            raise BenchError("app: a call was dropped for its invoke key" + self.tails())


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--app", required=True, help="the application built with -DDORVAN_TEST_HOOKS=ON")
    ap.add_argument("--floor", required=True, help="dorvan_bridge_floor")
    ap.add_argument("--rounds", type=int, default=3, help="pairs of processes started (default 3)")
    ap.add_argument("--batches", type=int, default=200, help="timed batches per program and round (default 200)")
    ap.add_argument("--block", type=int, default=10, help="batches per turn (default 10)")
    ap.add_argument("--batch-size", type=int, default=50, help="sequential calls per batch (default 50)")
    ap.add_argument("--warmup", type=int, default=500, help="untimed calls before the batches (default 500)")
    ap.add_argument("--calls", type=int, default=10000, help="calls of the long run (default 10000)")
    ap.add_argument("--timeout", type=float, default=120, help="seconds to wait for any one report (default 120)")
    ap.add_argument("--goal", type=float, default=1.1, help="goal for the median ratio app/floor (default 1.1)")
    ap.add_argument("--check", action="store_true", help="exit 1 when the goal is missed")
    ap.add_argument("--json", help="write every measurement to this file")
    args = ap.parse_args()
    if args.block < 1 or args.batches < args.block or args.batch_size < 1 or args.rounds < 1:
        ap.error("need --rounds >= 1, --batch-size >= 1 and --batches >= --block >= 1")

    def progress(number: int, rnd: Round, seconds: float) -> None:
        a, f = rnd.runs["app"], rnd.runs["floor"]
        print(f"round {number + 1}/{args.rounds}: median µs/call app {median(a.per_call_us):.1f}, "
              f"floor {median(f.per_call_us):.1f}; long run app {a.long_mean_us:.1f}, "
              f"floor {f.long_mean_us:.1f} ({seconds:.1f} s)", file=sys.stderr, flush=True)

    try:
        runs: dict[str, list[Run]] = run_rounds(lambda number, *harness: Round(number, *harness, args), args.app,
                                                args.floor, args.rounds, progress)
    except BenchError as error:
        print(f"round_trip: {error}", file=sys.stderr)
        return 1

    rows = []
    figures = {}
    for kind, label in (("app", "application (page bridge)"), ("floor", "floor (bare handler)")):
        per_call = [v for run in runs[kind] for v in run.per_call_us]
        long_ms = sum(run.long["ms"] for run in runs[kind])
        long_calls = sum(run.long["calls"] for run in runs[kind])
        figures[kind] = {"median": median(per_call), "p10": quantile(per_call, 0.1), "p90": quantile(per_call, 0.9),
                         "long_mean": long_ms * 1000.0 / long_calls if long_calls else float("nan"),
                         "step_ms": max(run.step_ms for run in runs[kind]),
                         "cpu": sum(r.cpu_ns for r in runs[kind]) / 1000.0 / sum(r.cpu_calls for r in runs[kind])}
        f = figures[kind]
        rows.append([label, f"{f['median']:.1f}", f"{f['p10']:.1f}", f"{f['p90']:.1f}", f"{f['long_mean']:.1f}",
                     f"{f['cpu']:.1f}"])
    ratio = figures["app"]["median"] / figures["floor"]["median"]
    long_ratio = figures["app"]["long_mean"] / figures["floor"]["long_mean"]
    # Each app block against the floor block run next to it.
    block_ratios = [a / f for ra, rf in zip(runs["app"], runs["floor"])
                    for a, f in zip(ra.block_medians, rf.block_medians)]
    cpu_ratio = figures["app"]["cpu"] / figures["floor"]["cpu"]

    print(f"get_mouse_delta round trip from {PRODUCTION}/: {args.rounds} rounds, each {args.batches} batches x "
          f"{args.batch_size} sequential calls per program, in turns of {args.block} batches")
    print(table(["program", "median µs/call", "p10", "p90", f"mean of {args.calls}-call run", "CPU µs/call"], rows))
    print(f"median ratio app/floor: {ratio:.2f} (goal <= {args.goal}); median of per-turn ratios: "
          f"{median(block_ratios):.2f}; long-run mean ratio: {long_ratio:.2f}; CPU time ratio: {cpu_ratio:.2f}")
    print("(CPU µs/call: CPU time of all of the program's processes over its timed turns, per call)")
    print(f"performance.now() step: app {figures['app']['step_ms']:.3f} ms, floor {figures['floor']['step_ms']:.3f} ms "
          f"(a batch's time is a whole number of steps)")

    failures = []
    totals = {"calls": 0, "requests": 0, "once": 0, "missing": 0, "duplicated": 0, "unexpected": 0, "wrong": 0}
    for run in runs["app"]:
        c = run.long["count"]
        totals["calls"] += run.long["calls"]
        for k in ("requests", "once", "missing", "duplicated", "unexpected"):
            totals[k] += c[k]
        totals["wrong"] += run.wrong
        if run.long["stall"]:
            failures.append(f"a call got no answer after {run.long['stall']['after']} calls")
        if c["requests"] != args.calls or c["once"] != args.calls or c["missing"] or c["duplicated"] or c["unexpected"]:
            failures.append(f"answer count off in one run: {c}")
    for run in runs["floor"]:
        if run.wrong:
            failures.append(f"the floor answered {run.wrong} calls wrongly")
    if totals["wrong"]:
        failures.append(f"{totals['wrong']} application answers were not {{\"dx\":0,\"dy\":0}}")
    print(f"answers in the long runs: {totals['calls']} sequential calls, {totals['requests']} requests seen, "
          f"{totals['once']} answered exactly once, {totals['missing']} lost, {totals['duplicated']} duplicated, "
          f"{totals['unexpected']} unexpected; {totals['wrong']} wrong values in all application calls")

    if args.json:
        with open(args.json, "w") as out:
            json.dump({"args": vars(args), "figures": figures, "ratio": ratio, "block_ratios": block_ratios,
                       "cpu_ratio": cpu_ratio,
                       "answers": totals,
                       "runs": {k: [{"per_call_us": r.per_call_us, "long": r.long, "step_ms": r.step_ms,
                                     "block_cpu_us": r.block_cpu}
                                    for r in v] for k, v in runs.items()}}, out, indent=1)
    if failures:
        for f in failures:
            print("round_trip: " + f, file=sys.stderr)
        return 1
    if args.check and ratio > args.goal:
        print(f"round_trip: median ratio {ratio:.2f} misses the goal {args.goal}", file=sys.stderr)
        return 1
    return 0

if __name__ == "__main__":
    sys.exit(main())
