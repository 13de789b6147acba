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

The two programs run alternately, the order flipping every round, each with a
fresh profile. Prints a table, the ratio application/floor and the answer
count. Exits 1 on an error or a lost, duplicated or wrong answer (and, with
--check, when the goal is missed)."""

from __future__ import annotations

import argparse
import json
import queue
import sys
import time

from common import (PRODUCTION, BenchError, Display, HostedOrigins, Profile, SessionBus, check_binary, median,
                    quantile, require_tools, start, stderr_tail, table)

PAGE_SCRIPT = r"""
(async () => {
  const P = __PARAMS__;
  const report = (obj) => fetch("/__report", { method: "POST", body: JSON.stringify(obj) });
  try {
    const internals = window.__DORVAN_INTERNALS__;
    const floor = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.floor;
    let kind, call;
    if (internals) {
      kind = "app";
      call = () => internals.invoke("get_mouse_delta", {});
    } else if (floor) {
      kind = "floor";
      let next = 1;
      call = () => floor.postMessage(JSON.stringify({ id: next++, cmd: "get_mouse_delta", payload: {} }));
    } else {
      throw new Error("neither the page bridge nor the floor handler is present");
    }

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

    const batches = [];
    for (let b = 0; b < P.batches; b++) {
      const t0 = performance.now();
      for (let i = 0; i < P.batchSize; i++) check(await call());
      batches.push(performance.now() - t0);
    }

    // Long run. A call that is never answered would stop the loop for good:
    // a watchdog gives up after 10 s without progress.
    const requested = new Set();
    const answers = new Map();
    let counting = false;
    if (kind === "app") {
      document.addEventListener("__dorvan_ipc_request__", (e) => {
        if (!counting || typeof e.detail !== "string") return;
        requested.add(JSON.parse(e.detail).id);
      });
      document.addEventListener("__dorvan_ipc_response__", (e) => {
        if (!counting || typeof e.detail !== "string") return;
        const id = JSON.parse(e.detail).id;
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
      kind, step, first, batches, batchSize: P.batchSize, wrong,
      long: { calls: progress, ms: longMs, wrong: wrong - wrongBefore, stall, count },
    });
  } catch (e) {
    await report({ script_error: String((e && e.stack) || e) });
  }
})();
"""


class Run:
    def __init__(self, kind: str, report: dict):
        self.kind = kind
        size = report["batchSize"]
        self.per_call_us = [b * 1000.0 / size for b in report["batches"]]
        self.step_ms = report["step"]
        self.long = report["long"]
        self.wrong = report["wrong"]

    @property
    def long_mean_us(self) -> float:
        calls = self.long["calls"]
        return self.long["ms"] * 1000.0 / calls if calls else float("nan")


def run_once(kind: str, binary: str, display: Display, hosted: HostedOrigins, bus_env: dict[str, str],
             timeout: float) -> Run:
    profile = Profile()
    env = {**bus_env, **hosted.app_environment()}
    if kind == "floor":
        env["DORVAN_FLOOR_URL"] = PRODUCTION + "/"
    while True:  # a late report of an earlier run must not count for this one
        try:
            hosted.reports.get_nowait()
        except queue.Empty:
            break
    app = start(display, profile, binary, env)
    try:
        try:
            got = hosted.next_report(timeout)
        except queue.Empty:
            raise BenchError(f"{kind}: no report within {timeout} s; stderr:\n    {stderr_tail(app)}") from None
        report = got["report"]
        if "script_error" in report:
            raise BenchError(f"{kind}: page script failed: {report['script_error']}; stderr:\n    {stderr_tail(app)}")
        if report.get("kind") != kind:
            raise BenchError(f"{kind}: the page ran as {report.get('kind')!r}")
        if got["host"].split(":")[0] != "vantoro.app":
            raise BenchError(f"{kind}: report came from {got['host']!r}, not the hosted origin")
        if kind == "app" and any("invoke key" in line for line in app.lines):
            raise BenchError("app: a call was dropped for its invoke key; stderr:\n    " + stderr_tail(app))
        return Run(kind, report)
    finally:
        app.stop()
        profile.cleanup()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--app", required=True, help="the application built with -DDORVAN_TEST_HOOKS=ON")
    ap.add_argument("--floor", required=True, help="dorvan_bridge_floor")
    ap.add_argument("--rounds", type=int, default=3, help="runs of each program (default 3)")
    ap.add_argument("--batches", type=int, default=200, help="timed batches per run (default 200)")
    ap.add_argument("--batch-size", type=int, default=50, help="sequential calls per batch (default 50)")
    ap.add_argument("--warmup", type=int, default=500, help="untimed calls before the batches (default 500)")
    ap.add_argument("--calls", type=int, default=10000, help="calls of the long run (default 10000)")
    ap.add_argument("--timeout", type=float, default=300, help="seconds per run (default 300)")
    ap.add_argument("--goal", type=float, default=1.3, help="goal for the median ratio app/floor (default 1.3)")
    ap.add_argument("--check", action="store_true", help="exit 1 when the goal is missed")
    ap.add_argument("--json", help="write every measurement to this file")
    args = ap.parse_args()

    try:
        app_bin = check_binary(args.app, "--app")
        floor_bin = check_binary(args.floor, "--floor")
        require_tools("Xvfb", "openssl")
        params = {"warmup": args.warmup, "batches": args.batches, "batchSize": args.batch_size,
                  "calls": args.calls, "graceMs": 500}
        runs: dict[str, list[Run]] = {"app": [], "floor": []}
        display = Display()
        try:
            with SessionBus() as bus, HostedOrigins() as hosted:
                hosted.set_script(PAGE_SCRIPT.replace("__PARAMS__", json.dumps(params)))
                programs = {"app": app_bin, "floor": floor_bin}
                for r in range(args.rounds):
                    order = ["app", "floor"] if r % 2 == 0 else ["floor", "app"]
                    for kind in order:
                        began = time.monotonic()
                        run = run_once(kind, programs[kind], display, hosted, bus.env(), args.timeout)
                        runs[kind].append(run)
                        print(f"round {r + 1}/{args.rounds} {kind:5s}: median {median(run.per_call_us):7.1f} µs/call, "
                              f"long run {run.long_mean_us:7.1f} µs/call ({time.monotonic() - began:.1f} s)",
                              file=sys.stderr, flush=True)
        finally:
            display.stop()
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
                         "step_ms": max(run.step_ms for run in runs[kind])}
        f = figures[kind]
        rows.append([label, f"{f['median']:.1f}", f"{f['p10']:.1f}", f"{f['p90']:.1f}", f"{f['long_mean']:.1f}"])
    ratio = figures["app"]["median"] / figures["floor"]["median"]
    long_ratio = figures["app"]["long_mean"] / figures["floor"]["long_mean"]
    round_ratios = [median(a.per_call_us) / median(f.per_call_us) for a, f in zip(runs["app"], runs["floor"])]

    print(f"get_mouse_delta round trip from {PRODUCTION}/: {args.rounds} runs of each program, "
          f"{args.batches} batches x {args.batch_size} sequential calls per run")
    print(table(["program", "median µs/call", "p10", "p90", f"mean of {args.calls}-call run"], rows))
    print(f"median ratio app/floor: {ratio:.2f} (goal <= {args.goal}); per-round ratios: "
          + ", ".join(f"{r:.2f}" for r in round_ratios) + f"; long-run mean ratio: {long_ratio:.2f}")
    print(f"performance.now() step: app {figures['app']['step_ms']:.3f} ms, floor {figures['floor']['step_ms']:.3f} ms")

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
        totals_wrong = run.wrong
        if totals_wrong:
            failures.append(f"the floor answered {totals_wrong} calls wrongly")
    if totals["wrong"]:
        failures.append(f"{totals['wrong']} application answers were not {{\"dx\":0,\"dy\":0}}")
    print(f"answers in the long runs: {totals['calls']} sequential calls, {totals['requests']} requests seen, "
          f"{totals['once']} answered exactly once, {totals['missing']} lost, {totals['duplicated']} duplicated, "
          f"{totals['unexpected']} unexpected; {totals['wrong']} wrong values in all application calls")

    if args.json:
        with open(args.json, "w") as out:
            json.dump({"params": params, "figures": figures, "ratio": ratio, "round_ratios": round_ratios,
                       "answers": totals,
                       "runs": {k: [{"per_call_us": r.per_call_us, "long": r.long, "step_ms": r.step_ms}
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
