#!/usr/bin/env python3
"""Bridge save: an 8 MiB web-storage payload saved from the loader page through
the application's page bridge (`save_web_storage_migration`), against the floor
program that receives the same string through a bare script-message handler
with reply and writes it to a file, in the same run.

The payload is a JSON object of the loader's 14 keys whose values are long
strings of JSON text (so the object text is full of escaped quotes, with some
non-ASCII letters), exactly 8,388,608 bytes of UTF-8: the largest payload the
migration store accepts. The same script, run as the top frame's init script
at document start, builds it and times the saves in both programs:

  - application: on the loader page (vantoro-app://localhost/), while the
    harness holds back the hosted origin so that the loader stays; it waits for
    the loader's own hand-over call to be done, then calls
    `window.__DORVAN_INTERNALS__.invoke("save_web_storage_migration", {payload})`;
  - floor: on a custom-scheme page (floor://localhost/), calling
    `webkit.messageHandlers.floorSave.postMessage(payload)`, which writes the
    bytes with open/write/close;
  - durable floor (shown for reference, not the goal's floor): the floor
    writing as the migration store does, a 0600 temporary file, fsync, rename.

Each save is timed with performance.now() (whole milliseconds are fine for
saves of this size). Each round starts the programs side by side with fresh
profiles and lets them take turns save by save, the order rotating: the
driver keeps every program but the one whose turn it is stopped (SIGSTOP to
its process group, WebKit's processes included), so that the load of a shared
machine falls on all alike, and it also takes each program's CPU time per
save. Afterwards it checks that the application's migration file and the
floors' files hold the same 8,388,608 bytes. Prints a table and the ratio
application/floor; exits 1 on an error (and, with --check, when the goal is
missed)."""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import pathlib
import re
import signal
import sys
import time

from common import (BenchError, Display, HostedOrigins, Profile, SessionBus, check_binary, median, require_tools,
                    session_cpu_ns, start, stderr_tail, table)

TARGET_BYTES = 8 * 1024 * 1024

INIT_SCRIPT = r"""
if (location.protocol === "vantoro-app:" || location.protocol === "floor:") {
  (async () => {
    const P = __PARAMS__;
    const utf8 = (s) => new TextEncoder().encode(s).length;
    // The loader's 14 keys, each holding a long string of JSON text; the last
    // value is padded with spaces (still JSON text) to the exact size.
    function makePayload(target) {
      const keys = ["ai-model", "ai-provider-key-openai", "dorvan-builder-theme", "dorvan-camera-state",
        "dorvan-cloud-project", "dorvan-history", "dorvan-locale", "dorvan-pan-speed",
        "dorvan-show-placement-debug", "dorvan-tutorial-seen", "dorvan-tutorial-step", "vantoro-seen-changelog",
        "desktop-auth-token", "recent-parts"];
      const budget = Math.floor(target / keys.length) - 256;
      const object = {};
      let n = 0;
      for (const key of keys) {
        const parts = [];
        let size = 2;
        while (size < budget) {
          const record = JSON.stringify({ part: "brick-2x4", x: n % 97, y: (n * 7) % 31, z: n % 13,
                                          color: "#c0392b", label: "Stein über Brücke", rot: [0, 90, 180][n % 3] });
          n++;
          parts.push(record);
          size += utf8(JSON.stringify(record)) - 1;  // escaped in the object text, plus a comma
        }
        object[key] = "[" + parts.join(",") + "]";
      }
      const last = keys[keys.length - 1];
      const missing = target - utf8(JSON.stringify(object));
      if (missing < 0) throw new Error("payload over its size by " + -missing);
      object[last] += " ".repeat(missing);
      return JSON.stringify(object);
    }
    const probe = (what, obj) =>
      window.webkit.messageHandlers.dorvanTestProbe.postMessage("bench-save " + what + " " + JSON.stringify(obj));
    try {
      const app = location.protocol === "vantoro-app:";
      if (app) {
        // The loader's own call comes first; it sets the export flag after it.
        const end = Date.now() + 20000;
        while (localStorage.getItem("vantoro-hosted-origin-exported") !== "true" && Date.now() < end) {
          await new Promise((r) => setTimeout(r, 50));
        }
      }
      await new Promise((r) => setTimeout(r, P.settleMs));
      // The loader's animation keeps the compositor drawing in software on
      // the machine's few cores; it is stopped so that only the calls are
      // compared (the floor's page has none). --keep-animation leaves it on.
      if (!P.keepAnimation) for (const a of document.getAnimations()) a.pause();
      const payload = makePayload(P.bytes);
      let save;
      if (app) {
        const bridge = window.__DORVAN_INTERNALS__;
        save = () => bridge.invoke("save_web_storage_migration", { payload });
      } else {
        const handler = window.webkit.messageHandlers.floorSave;
        save = () => handler.postMessage(payload);
      }
      for (let i = 0; i < P.warmup; i++) await save();
      probe("ready", { kind: app ? "app" : "floor", bytes: utf8(payload), length: payload.length });
      // The driver stops this program between saves and lets it go on when
      // its turn comes; the pause before each save gives it time to do so.
      for (let i = 0; i < P.reps; i++) {
        await new Promise((r) => setTimeout(r, P.gapMs));
        const t0 = performance.now();
        const answer = await save();
        const ms = performance.now() - t0;
        if (answer !== null) throw new Error("save answered " + JSON.stringify(answer));
        probe("one", { i, ms });
      }
    } catch (e) {
      probe("error", { error: String((e && e.stack) || e) });
    }
  })();
}
"""

PROBE = re.compile(r"^probe: bench-save (ready|one|error) (.*)$")
LABELS = {"app": "application (page bridge)", "floor": "floor (bare handler, write)",
          "durable": "floor (temporary file, fsync, rename)"}


class Program:
    """One program under test, started with the save script, and stopped
    (SIGSTOP to its process group: it and its WebKit processes) whenever it
    is not its turn."""

    def __init__(self, kind: str, binary: str, display: Display, env: dict[str, str], params: dict):
        self.kind = kind
        self.profile = Profile()
        env = dict(env)
        if kind == "durable":
            env["DORVAN_FLOOR_DURABLE"] = "1"
        self.app = start(display, self.profile, binary, env,
                         init_script=INIT_SCRIPT.replace("__PARAMS__", json.dumps(params)))
        self.seen = 0  # stderr lines read so far
        self.times: list[float] = []
        self.cpu_ms: list[float] = []
        self.discarded = 0
        self.stopped = False

    def poll_probe(self) -> tuple[str, dict] | None:
        """The next probe line of the save script, if one has come."""
        lines = self.app.lines
        while self.seen < len(lines):
            match = PROBE.match(lines[self.seen])
            self.seen += 1
            if match:
                what, data = match.group(1), json.loads(match.group(2))
                if what == "error":
                    raise BenchError(f"{self.kind}: page script failed: {data['error']}; stderr:\n    "
                                     f"{stderr_tail(self.app)}")
                return what, data
        if self.app.proc.poll() is not None:
            raise BenchError(f"{self.kind}: exited with status {self.app.proc.returncode}; stderr:\n    "
                             f"{stderr_tail(self.app)}")
        return None

    def next_probe(self, timeout: float) -> tuple[str, dict]:
        deadline = time.monotonic() + timeout
        while (got := self.poll_probe()) is None:
            if time.monotonic() > deadline:
                raise BenchError(f"{self.kind}: no result within {timeout} s; stderr:\n    "
                                 f"{stderr_tail(self.app)}")
            time.sleep(0.002)
        return got

    def pause(self) -> None:
        os.killpg(self.app.proc.pid, signal.SIGSTOP)
        self.stopped = True

    def resume(self) -> None:
        os.killpg(self.app.proc.pid, signal.SIGCONT)
        self.stopped = False

    def saved_file(self) -> pathlib.Path:
        return self.profile.migration_file if self.kind == "app" else self.profile.home / "floor-save.json"

    def close(self) -> None:
        try:
            if self.stopped:
                self.resume()
        except ProcessLookupError:
            pass
        self.app.stop()
        self.profile.cleanup()


def run_round(number: int, kinds: list[str], programs: dict[str, str], display: Display, hosted: HostedOrigins,
              bus_env: dict[str, str], args: argparse.Namespace) -> dict[str, Program]:
    params = {"bytes": TARGET_BYTES, "reps": args.reps, "warmup": args.warmup, "settleMs": 500,
              "gapMs": 1500, "keepAnimation": args.keep_animation}
    env = {**bus_env, **hosted.app_environment()}
    running: dict[str, Program] = {}
    try:
        for kind in kinds:
            running[kind] = Program(kind, programs[kind], display, env, params)
        # Each program is stopped as soon as it is ready, before its first save.
        ready: dict[str, tuple[str, dict]] = {}
        deadline = time.monotonic() + args.timeout
        while len(ready) < len(running):
            for kind, prog in running.items():
                if kind not in ready and (got := prog.poll_probe()) is not None:
                    prog.pause()
                    ready[kind] = got
            if time.monotonic() > deadline:
                raise BenchError("not ready within the time-out: " + ", ".join(sorted(set(running) - set(ready))))
            time.sleep(0.005)
        for kind, (what, data) in ready.items():
            expected = "app" if kind == "app" else "floor"
            if what != "ready" or data["kind"] != expected:
                raise BenchError(f"{kind}: expected the ready line of the {expected} page, got {what} {data}")
            if data["bytes"] != TARGET_BYTES:
                raise BenchError(f"{kind}: the payload has {data['bytes']} bytes, not {TARGET_BYTES}")
        for i in range(args.reps):
            shift = (i + number) % len(kinds)
            for kind in kinds[shift:] + kinds[:shift]:
                prog = running[kind]
                cpu_before = session_cpu_ns(prog.app.proc.pid)
                began = time.monotonic()
                prog.resume()
                what, data = prog.next_probe(args.timeout)
                wall_ms = (time.monotonic() - began) * 1000.0
                prog.pause()
                cpu_ms = (session_cpu_ns(prog.app.proc.pid) - cpu_before) / 1e6
                if what != "one" or data["i"] != i:
                    raise BenchError(f"{kind}: expected save {i}, got {what} {data}")
                if data["ms"] > wall_ms + 50:
                    # Stopped in the middle of a save: the time holds the pause.
                    prog.discarded += 1
                    continue
                prog.times.append(data["ms"])
                prog.cpu_ms.append(cpu_ms)
        for prog in running.values():
            prog.resume()
        digests = set()
        for kind, prog in running.items():
            data = prog.saved_file().read_bytes()
            if len(data) != TARGET_BYTES:
                raise BenchError(f"{kind}: {prog.saved_file()} holds {len(data)} bytes, not {TARGET_BYTES}")
            digests.add(hashlib.sha256(data).hexdigest())
        if len(digests) != 1:
            raise BenchError("the saved files differ between the programs")
        return running
    finally:
        for prog in running.values():
            prog.close()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--app", required=True, help="the application built with -DDORVAN_TEST_HOOKS=ON")
    ap.add_argument("--floor", required=True, help="dorvan_bridge_floor")
    ap.add_argument("--rounds", type=int, default=3, help="times the programs are started (default 3)")
    ap.add_argument("--reps", type=int, default=10, help="timed saves per program and round (default 10)")
    ap.add_argument("--warmup", type=int, default=1, help="untimed saves before them (default 1)")
    ap.add_argument("--keep-animation", action="store_true", help="leave the loader page's animation running")
    ap.add_argument("--no-durable", action="store_true", help="leave out the durable floor")
    ap.add_argument("--timeout", type=float, default=180, help="seconds to wait for any one result (default 180)")
    ap.add_argument("--goal", type=float, default=1.5, help="goal for the median ratio app/floor (default 1.5)")
    ap.add_argument("--check", action="store_true", help="exit 1 when the goal is missed")
    ap.add_argument("--json", help="write every measurement to this file")
    args = ap.parse_args()
    if args.rounds < 1 or args.reps < 1 or args.warmup < 0:
        ap.error("need --rounds >= 1, --reps >= 1 and --warmup >= 0")

    kinds = ["app", "floor"] + ([] if args.no_durable else ["durable"])
    times: dict[str, list[float]] = {k: [] for k in kinds}
    cpu: dict[str, list[float]] = {k: [] for k in kinds}
    round_ratios = []
    discarded = 0
    try:
        programs = {"app": check_binary(args.app, "--app"), "floor": check_binary(args.floor, "--floor")}
        programs["durable"] = programs["floor"]
        require_tools("Xvfb", "openssl")
        display = Display()
        try:
            with SessionBus() as bus, HostedOrigins() as hosted:
                # The loader page stays while its hand-over to the hosted origin waits.
                hosted.hold.set()
                for number in range(args.rounds):
                    began = time.monotonic()
                    done = run_round(number, kinds, programs, display, hosted, bus.env(), args)
                    for kind, prog in done.items():
                        times[kind] += prog.times
                        cpu[kind] += prog.cpu_ms
                        discarded += prog.discarded
                    if done["app"].times and done["floor"].times:
                        round_ratios.append(median(done["app"].times) / median(done["floor"].times))
                    print(f"round {number + 1}/{args.rounds}: median ms "
                          + ", ".join(f"{k} {median(p.times):.1f}" for k, p in done.items())
                          + f" ({time.monotonic() - began:.1f} s)", file=sys.stderr, flush=True)
        finally:
            display.stop()
        if not times["app"] or not times["floor"]:
            raise BenchError("no clean measurement left")
    except BenchError as error:
        print(f"save: {error}", file=sys.stderr)
        return 1

    figures = {}
    rows = []
    for kind in kinds:
        t = times[kind]
        figures[kind] = {"median": median(t), "min": min(t), "max": max(t), "cpu_median": median(cpu[kind])}
        f = figures[kind]
        rows.append([LABELS[kind], f"{f['median']:.1f}", f"{f['min']:.1f}", f"{f['max']:.1f}",
                     f"{f['cpu_median']:.1f}", str(len(t))])
    ratio = figures["app"]["median"] / figures["floor"]["median"]
    cpu_ratio = figures["app"]["cpu_median"] / figures["floor"]["cpu_median"]

    print(f"save of an {TARGET_BYTES}-byte JSON object payload from a page: {args.rounds} rounds of "
          f"{args.reps} saves per program, the programs taking turns save by save")
    print(table(["program", "median ms", "min", "max", "CPU ms", "saves"], rows))
    print(f"median ratio app/floor: {ratio:.2f} (goal <= {args.goal}); per-round ratios: "
          + ", ".join(f"{r:.2f}" for r in round_ratios) + f"; CPU time ratio: {cpu_ratio:.2f}")
    if "durable" in figures:
        print(f"median ratio app/durable floor: {figures['app']['median'] / figures['durable']['median']:.2f} "
              "(for reference)")
    print("(CPU ms: median CPU time of all of the program's processes per save)")
    print("the application's migration file and the floors' files hold the same bytes"
          + (f"; {discarded} saves discarded (stopped mid-save)" if discarded else ""))

    if args.json:
        with open(args.json, "w") as out:
            json.dump({"args": vars(args), "figures": figures, "ratio": ratio, "round_ratios": round_ratios,
                       "times_ms": times, "cpu_ms": cpu}, out, indent=1)
    if args.check and ratio > args.goal:
        print(f"save: median ratio {ratio:.2f} misses the goal {args.goal}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
