#!/usr/bin/env python3
"""Capturing a page error on the page's call path: `plugin:sentry|envelope`
with a typical browser-SDK error envelope (about 3 KB), timed from the call
until its answer, against a bare bridge call that does nothing of its own
(`plugin:app|version`, which answers a constant), in the same page of the same
application run. The native client is enabled, with a loopback stand-in for
the reporting service, so that the envelope is parsed, rewritten, merged with
the native scope, written out and queued as in use; the send itself happens on
the client's transport thread.

The page times batches of sequential awaited calls, alternating the two kinds
batch by batch and flipping the order every round. Prints the median per-call
time of each, the ratio of the medians and the median of the per-round ratios,
and how many envelopes reached the service. Exits 1 on an error (and, with
--check, when the goal is missed).

With --floor, the floor program of the bridge benchmarks then loads the same
page with the same script, after the application has ended: there the bare
call and the call carrying the envelope go through its bare script-message
handler (it has no envelope command), so that the application's cost of
carrying the text shows next to what the bare handler pays for it."""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import queue
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "harness"))

sys.path.insert(0, str(HERE.parent / "bridge"))

from app import Display, Profile, require_tools  # noqa: E402
from common import PRODUCTION, BenchError, check_binary, start, stderr_tail  # noqa: E402
from hosted import HostedOrigins  # noqa: E402


class NativeService:
    """The stand-in for the remote reporting service, `service_standin.c`
    (built as dorvan_reporting_standin): a C program that reads each request
    off a kept-alive connection, counts it and answers 200, so that the
    service takes as little of the two cores the page and the application
    share as it can. A real service costs the player's machine nothing; the
    test harness's service parses and keeps every envelope."""

    def __init__(self, program: str):
        self.count = 0
        self._proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self._proc.stdout.readline()
        if not line.strip().isdigit():
            self._proc.kill()
            raise BenchError(f"the stand-in service {program} printed no port")
        self._port = int(line)
        self.dsn = f"http://benchkey@127.0.0.1:{self._port}/42"

    def stop(self) -> None:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self._port}/count", timeout=10) as answer:
                self.count = int(answer.read())
        finally:
            self._proc.stdin.close()
            self._proc.wait(10)


class CountingService:
    """The same stand-in in Python, for a run without the built one: it
    reads each request's head and body off a kept-alive connection, counts it
    and answers 200 in one write, with no HTTP library and nothing kept. Its
    interpreter takes more of the shared machine than the C program."""

    ANSWER = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"

    def __init__(self):
        self.count = 0
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self.dsn = f"http://benchkey@127.0.0.1:{self._listener.getsockname()[1]}/42"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        buffer = b""
        with conn:
            while True:
                end = buffer.find(b"\r\n\r\n")
                if end < 0:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buffer += chunk
                    continue
                length = 0
                for line in buffer[:end].split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                while len(buffer) < end + 4 + length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buffer += chunk
                buffer = buffer[end + 4 + length:]
                self.count += 1
                conn.sendall(self.ANSWER)

    def stop(self) -> None:
        self._listener.close()

def default_service(app: str) -> str | None:
    """dorvan_reporting_standin in the build folder of the application
    (<build>/app/dorvan-builder -> <build>/bench/reporting/), if built."""
    candidate = pathlib.Path(app).resolve().parent.parent / "bench" / "reporting" / "dorvan_reporting_standin"
    return str(candidate) if candidate.is_file() else None


PAGE_SCRIPT = r"""
(async () => {
  const P = __PARAMS__;
  const report = (obj) => fetch("/__report", { method: "POST", body: JSON.stringify(obj) });
  // `program` and `invoke`: the page bridge in the application, the bare
  // handler in the floor, which takes the call as the bridge's JSON text.
  let program = "unknown";
  try {
    const bridge = window.__DORVAN_INTERNALS__;
    const floor = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.floor;
    let invoke;
    if (bridge) {
      program = "app";
      invoke = (cmd, payload) => bridge.invoke(cmd, payload);
    } else if (floor) {
      program = "floor";
      let next = 1;
      invoke = (cmd, payload) => floor.postMessage(JSON.stringify({ id: next++, cmd, payload }));
    } else {
      throw new Error("neither the page bridge nor the floor handler is present");
    }
    const calls = {
      bare: () => invoke("plugin:app|version", {}),
      // The same call with the envelope as an argument it ignores: what
      // carrying the text across the bridge costs by itself.
      carry: () => invoke("plugin:app|version", { envelope: P.envelope }),
    };
    // The floor has no envelope command.
    if (program === "app") calls.capture = () => invoke("plugin:sentry|envelope", { envelope: P.envelope });
    const kinds = ["bare", "carry", "capture"].filter((kind) => calls[kind]);
    const first = { bare: await calls.bare() };
    if (calls.capture) first.capture = await calls.capture();
    for (let i = 0; i < P.warmup; i++) for (const kind of kinds) await calls[kind]();
    const us = Object.fromEntries(kinds.map((kind) => [kind, []]));
    for (let round = 0; round < P.rounds; round++) {
      for (const kind of round % 2 ? [...kinds].reverse() : kinds) {
        const call = calls[kind];
        const t0 = performance.now();
        for (let i = 0; i < P.batch; i++) await call();
        us[kind].push((performance.now() - t0) * 1000 / P.batch);
      }
    }
    // How carrying the text grows with its size: the bare call with 3 KB,
    // 300 KB and 3 MB of text, alternating with the bare call itself.
    const growth = {};
    for (const size of P.sizes) {
      let text = P.envelope;
      while (text.length < size) text += P.envelope;
      text = text.slice(0, size);
      const carryN = () => invoke("plugin:app|version", { envelope: text });
      await carryN();
      const runs = [];
      const n = Math.max(2, Math.min(P.batch, Math.floor(3e6 / size)));
      for (let round = 0; round < P.size_rounds; round++) {
        let t0 = performance.now();
        for (let i = 0; i < n; i++) await carryN();
        const carried = (performance.now() - t0) * 1000 / n;
        t0 = performance.now();
        for (let i = 0; i < n; i++) await calls.bare();
        runs.push([carried, (performance.now() - t0) * 1000 / n]);
      }
      growth[size] = runs;
    }
    await report({ program, first, us, growth });
  } catch (e) {
    await report({ program, script_error: String((e && e.stack) || e) });
  }
})();
"""


def page_envelope() -> str:
    """An error envelope as the browser SDK writes one."""
    frames = [{"filename": f"https://vantoro.app/assets/game-{i}.js", "function": f"handler{i}", "lineno": 100 + i,
               "colno": 17, "in_app": True} for i in range(12)]
    event = {
        "event_id": "4f8e2a7c9b0d4e61a3c5f7e9b1d3a5c7",
        "timestamp": 1765867200.123,
        "platform": "javascript",
        "level": "error",
        "release": "page@9.9.9",
        "dist": "7",
        "environment": "page-env",
        "sdk": {"name": "sentry.javascript.browser", "version": "11.27.0"},
        "exception": {"values": [{"type": "TypeError", "value": "Cannot read properties of undefined (reading 'x')",
                                  "stacktrace": {"frames": frames},
                                  "mechanism": {"type": "onerror", "handled": False}}]},
        "breadcrumbs": [{"timestamp": 1765867190 + i, "category": "ui.click", "message": f"button#build-{i}"}
                        for i in range(10)],
        "request": {"url": "https://vantoro.app/play/level/3",
                    "headers": {"User-Agent": "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15",
                                "Referer": "https://vantoro.app/"}},
        "contexts": {"trace": {"trace_id": "0123456789abcdef0123456789abcdef", "span_id": "0123456789abcdef"}},
        "tags": {"scene": "workshop"},
    }
    header = {"event_id": event["event_id"], "sent_at": "2025-12-16T06:00:00.000Z",
              "dsn": "https://pagekey@o0.ingest.invalid/7", "sdk": event["sdk"]}
    return "\n".join([json.dumps(header), json.dumps({"type": "event"}), json.dumps(event)]) + "\n"


# What the first calls answer: the application's version and nothing for the
# envelope; the floor answers every call alike.
FIRST_ANSWERS = {"app": {"bare": "6.1.4", "capture": None}, "floor": {"bare": {"dx": 0, "dy": 0}}}


def run_page(display: Display, hosted: HostedOrigins, name: str, binary: str, env: dict[str, str],
             timeout: float, settle: float = 0.0) -> dict:
    """Starts `binary` with a fresh profile on the hosted page, waits for the
    page's report, lets it run `settle` seconds more and stops it. Raises
    BenchError on a page error, unexpected first answers, a program that ended
    or the time-out."""
    prefix = "" if name == "app" else f"{name}: "
    profile = Profile()
    program = None
    try:
        program = start(display, profile, binary, env)
        deadline = time.monotonic() + timeout
        while True:
            try:
                report = hosted.next_report(min(max(deadline - time.monotonic(), 0.0), 1.0))["report"]
            except queue.Empty:
                if program.proc.poll() is not None:
                    raise BenchError(f"the {name} exited with status {program.proc.returncode}\n  stderr:\n    "
                                     + stderr_tail(program)) from None
                if time.monotonic() >= deadline:
                    raise BenchError(f"no report of the {name} within {timeout:.0f} s\n  stderr:\n    "
                                     + stderr_tail(program)) from None
                continue
            if "script_error" in report:
                raise BenchError(f"{prefix}page error: {report['script_error']}")
            if report.get("program") != name:
                raise BenchError(f"{prefix}the page ran in {report.get('program')!r}")
            if report["first"] != FIRST_ANSWERS[name]:
                raise BenchError(f"{prefix}unexpected answers: {report['first']}")
            time.sleep(settle)
            return report
    finally:
        if program is not None:
            program.stop()
        profile.cleanup()


def print_calls(us: dict[str, list[float]], labels: tuple[tuple[str, str], ...]) -> None:
    print(f"{'call':<34}{'median us':>10}{'min us':>10}{'max us':>10}")
    for kind, name in labels:
        xs = us[kind]
        print(f"{name:<34}{statistics.median(xs):>10.1f}{min(xs):>10.1f}{max(xs):>10.1f}")


def print_growth(growth: dict[str, list], sizes: list[int]) -> None:
    if not growth:
        return
    print(f"{'carried text':<14}{'call us':>12}{'bare us':>10}{'extra us':>12}{'extra us/KB':>13}")
    for size in sizes:
        runs = growth[str(size)]
        carried = statistics.median(r[0] for r in runs)
        plain = statistics.median(r[1] for r in runs)
        print(f"{size:<14}{carried:>12.1f}{plain:>10.1f}{carried - plain:>12.1f}"
              f"{(carried - plain) / (size / 1000):>13.2f}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--app", required=True, help="the application built with DORVAN_TEST_HOOKS=ON")
    ap.add_argument("--floor", default=None,
                    help="dorvan_bridge_floor: also time the bare and carrying calls through its bare handler")
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--batch", type=int, default=100, help="calls per timed batch")
    ap.add_argument("--warmup", type=int, default=200)
    ap.add_argument("--timeout", type=float, default=300)
    ap.add_argument("--service",
                    help="the stand-in service program (dorvan_reporting_standin; default: the one beside the "
                         "application's build, else a stand-in in this process)")
    ap.add_argument("--goal", type=float, default=1.4)
    ap.add_argument("--check", action="store_true", help="exit 1 when the goal is missed")
    ap.add_argument("--sizes", default="3000,300000,3000000",
                    help="text sizes (characters) for the growth figures, comma-separated; empty for none")
    ap.add_argument("--size-rounds", type=int, default=5)
    args = ap.parse_args()
    os.environ["DORVAN_APP"] = args.app
    require_tools("Xvfb")

    envelope = page_envelope()
    sizes = [int(x) for x in args.sizes.split(",") if x.strip()]
    params = {"rounds": args.rounds, "batch": args.batch, "warmup": args.warmup, "envelope": envelope,
              "sizes": sizes, "size_rounds": args.size_rounds}
    floor_report = None
    try:
        binary = check_binary(args.app, "--app")
        floor = check_binary(args.floor, "--floor") if args.floor else None
        display = Display()
        try:
            program = args.service or default_service(args.app)
            service = NativeService(program) if program else CountingService()
            try:
                with HostedOrigins() as hosted:
                    hosted.set_script(PAGE_SCRIPT.replace("__PARAMS__", json.dumps(params)))
                    # A second after the report lets the last envelopes reach the service.
                    report = run_page(display, hosted, "app", binary,
                                      {**hosted.app_environment(), "SENTRY_DSN": service.dsn}, args.timeout,
                                      settle=1)
                    # One program at a time: the floor starts once the application has ended.
                    if floor is not None:
                        floor_report = run_page(display, hosted, "floor", floor,
                                                {**hosted.app_environment(), "DORVAN_FLOOR_URL": PRODUCTION + "/"},
                                                args.timeout)
            finally:
                service.stop()
        finally:
            display.stop()
    except BenchError as error:
        print(error, file=sys.stderr)
        return 1

    bare, capture, carry = report["us"]["bare"], report["us"]["capture"], report["us"]["carry"]
    ratio = statistics.median(capture) / statistics.median(bare)
    per_round = statistics.median(c / b for c, b in zip(capture, bare))
    print(f"envelope of {len(envelope)} bytes; {args.rounds} rounds of {args.batch} calls each kind")
    print_calls(report["us"], (("bare", "plugin:app|version (bare)"), ("capture", "plugin:sentry|envelope"),
                               ("carry", "plugin:app|version + envelope arg")))
    print(f"ratio of medians envelope/bare: {ratio:.2f} (goal <= {args.goal}); median per-round ratio: {per_round:.2f}")
    print(f"ratio of medians envelope/(bare call carrying the same text): "
          f"{statistics.median(capture) / statistics.median(carry):.2f}")
    print(f"envelopes that reached the service: {service.count}")
    print_growth(report.get("growth"), sizes)
    if floor_report is not None:
        print(f"floor (bare script-message handler, the same page script after the application): "
              f"{args.rounds} rounds of {args.batch} calls each kind")
        print_calls(floor_report["us"], (("bare", "plugin:app|version (bare)"),
                                         ("carry", "plugin:app|version + envelope arg")))
        print_growth(floor_report.get("growth"), sizes)
        medians = {name: {kind: statistics.median(xs) for kind, xs in r["us"].items()}
                   for name, r in (("app", report), ("floor", floor_report))}
        a, f = medians["app"], medians["floor"]
        print(f"carry / bare: app {a['carry'] / a['bare']:.2f}, floor {f['carry'] / f['bare']:.2f}; "
              f"app carry extra {a['carry'] - a['bare']:.1f} us vs floor carry extra {f['carry'] - f['bare']:.1f} us")
    if args.check and ratio > args.goal:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
