"""Error reporting from the hosted page, end to end: the page runs the real
browser SDK of the reporting service (npm package @sentry/browser) with a
transport that hands each envelope to `plugin:sentry|envelope`; the native
client sends it to a local stand-in for the service on loopback."""

import json
import os
import pathlib
import queue
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "harness"))

from app import App, HostTestCase, BUNDLE_ID  # noqa: E402
from hosted import HostedOrigins  # noqa: E402
from pages import page_script  # noqa: E402
from reporting import ReportingService, free_port, parse_envelope  # noqa: E402

HOSTED_ROOT = r"^probe: load-finished https://vantoro\.app/$"


def rss_mib(pid: int) -> float:
    """The resident memory of the application's own process."""
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0
RELEASE = "dorvan-builder@6.1.4"
MODULES = pathlib.Path(__file__).resolve().parents[1] / "node_modules"
SDK = MODULES / "@sentry"

# Where the SDK's packages are served on the page's origin; the import map
# resolves their bare imports.
IMPORT_MAP = {
    "imports": {
        "@sentry/browser": "/sentry/browser/build/npm/esm/prod/index.js",
        "@sentry/core": "/sentry/core/build/esm/index.js",
        "@sentry/core/browser": "/sentry/core/build/esm/browser.js",
        "@sentry/browser-utils": "/sentry/browser-utils/build/esm/index.js",
        "@sentry/conventions/attributes": "/sentry/conventions/dist/attributes.mjs",
        "@sentry/conventions/metrics": "/sentry/conventions/dist/metrics.mjs",
        "@sentry/conventions/op": "/sentry/conventions/dist/op.mjs",
        "@sentry/feedback": "/sentry/feedback/build/npm/esm/index.js",
        "@sentry/replay": "/sentry/replay/build/npm/esm/index.js",
        "@sentry/replay-canvas": "/sentry/replay-canvas/build/npm/esm/index.js",
        "web-vitals": "/web-vitals/dist/web-vitals.js",
    }
}

# The SDK set up as a game page would: its own DSN, release, dist and
# environment (all replaced natively), and a transport into the bridge that
# also tells the test what it handed over.
SDK_SETUP = r"""
const Sentry = await import("@sentry/browser");
const handed = [];
function bridgeTransport(options) {
  return Sentry.createTransport(options, async (request) => {
    const body = typeof request.body === "string" ? request.body : Array.from(request.body);
    const answer = await call("plugin:sentry|envelope", { envelope: body });
    const text = typeof body === "string" ? body : new TextDecoder().decode(new Uint8Array(body));
    await report({ handed: text, answer });
    return { statusCode: 200 };
  });
}
Sentry.init({
  dsn: "https://pagekey@o0.ingest.invalid/7",
  release: "page@9.9.9",
  dist: "page-dist",
  environment: "page-env",
  transport: bridgeTransport,
});
"""


def site_with_sdk(folder: pathlib.Path) -> pathlib.Path:
    shutil.copytree(SDK, folder / "sentry")
    shutil.copytree(MODULES / "web-vitals", folder / "web-vitals")
    (folder / "index.html").write_text(
        '<!doctype html>\n<html lang="en">\n<head><meta charset="utf-8"><title>reporting site</title>\n'
        f'<script type="importmap">{json.dumps(IMPORT_MAP)}</script></head>\n'
        '<body>\n<h1>reporting site</h1>\n<script src="/__script"></script>\n</body>\n</html>\n')
    return folder


class ErrorReportingTest(HostTestCase):
    @classmethod
    def setUpClass(cls):
        if not (SDK / "browser").is_dir():
            raise RuntimeError("npm package @sentry/browser is missing: run scripts/setup")
        super().setUpClass()
        cls._site_dir = tempfile.TemporaryDirectory(prefix="dorvan-reporting-site-")
        cls.site = site_with_sdk(pathlib.Path(cls._site_dir.name))

    @classmethod
    def tearDownClass(cls):
        cls._site_dir.cleanup()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.hosted = HostedOrigins(production_dir=self.site).start()
        self.addCleanup(self.hosted.stop)

    def start(self, env: dict[str, str]) -> App:
        app = App(self.display, self.profile, extra_env={**self.hosted.app_environment(), **env})
        self.addCleanup(app.stop)
        return app

    def service(self, port: int = 0) -> ReportingService:
        s = ReportingService(port)
        self.addCleanup(s.stop)
        return s

    def service_with_delay(self, delay: float) -> ReportingService:
        s = ReportingService(delay=delay)
        self.addCleanup(s.stop)
        return s

    def reports(self, count: int, timeout: float = 60.0) -> list[dict]:
        out = []
        for _ in range(count):
            r = self.hosted.next_report(timeout)["report"]
            self.assertNotIn("script_error", r, r.get("script_error"))
            out.append(r)
        return out

    def report_where(self, test, timeout: float = 60.0) -> dict:
        """The next page report that passes `test`; reports that come before it
        (the SDK's other envelopes) are skipped."""
        deadline = time.monotonic() + timeout
        while True:
            r = self.reports(1, max(0.1, deadline - time.monotonic()))[0]
            if test(r):
                return r

    @staticmethod
    def received_where(service: ReportingService, test, timeout: float = 30.0):
        deadline = time.monotonic() + timeout
        while True:
            got = service.next(max(0.1, deadline - time.monotonic()))
            if test(got):
                return got

    @property
    def outbox(self) -> pathlib.Path:
        return self.profile.cache_dir / "reporting-outbox"

    def test_page_error_session_and_bridge_breadcrumb_reach_the_service(self):
        service = self.service()
        self.hosted.set_script(page_script(SDK_SETUP + r"""
          const crumb = await call("plugin:sentry|breadcrumb",
                                   { breadcrumb: { type: "default", category: "bridge", message: "from the bridge" } });
          if (crumb.ok !== true || crumb.value !== null) throw new Error("breadcrumb: " + JSON.stringify(crumb));
          await waitFor("session-seen");
          Sentry.addBreadcrumb({ category: "game", message: "page crumb" });
          setTimeout(() => { throw new Error("thrown in the page"); }, 0);
        """))
        app = self.start({"SENTRY_DSN": service.dsn, "SENTRY_ENVIRONMENT": "e2e-env"})
        app.wait_for(HOSTED_ROOT, 90)

        # The session update that the SDK sends at start goes out unchanged.
        handed = self.report_where(lambda r: '"type":"session"' in r.get("handed", ""))
        self.assertEqual(handed["answer"], {"ok": True, "value": None})
        got = self.received_where(service, lambda g: g.item("session") is not None)
        # Its items byte for byte; its header as the page wrote it, but for
        # `sent_at`, the time the host sent it.
        sent_head, _, sent_items = got.body.decode().partition("\n")
        page_head, _, page_items = handed["handed"].partition("\n")
        self.assertEqual(sent_items, page_items)
        sent_head, page_head = json.loads(sent_head), json.loads(page_head)
        self.assertGreaterEqual(sent_head.pop("sent_at"), page_head.pop("sent_at", ""))
        self.assertEqual(sent_head, page_head)
        self.assertEqual(got.path, "/api/42/envelope/")
        self.assertEqual(got.headers["X-Sentry-Auth"],
                         "Sentry sentry_version=7, sentry_client=dorvan.reporting/1.0.0, sentry_key=e2ekey")
        self.hosted.signal("session-seen")

        # The thrown error, as the page handed it and as the service got it.
        handed = self.report_where(lambda r: '"type":"event"' in r.get("handed", ""))
        page_event = json.loads(handed["handed"].split("\n")[2])
        self.assertEqual(page_event["release"], "page@9.9.9")
        self.assertIn("User-Agent", page_event["request"]["headers"])
        event = self.received_where(service, lambda g: g.event() is not None).event()
        self.assertEqual(event["event_id"], page_event["event_id"])
        self.assertEqual(event["platform"], "javascript")
        self.assertEqual(event["release"], RELEASE)
        self.assertEqual(event["environment"], "e2e-env")
        self.assertNotIn("dist", event)
        self.assertNotIn("User-Agent", event["request"]["headers"])
        self.assertEqual(event["request"]["url"], "https://vantoro.app/")
        self.assertEqual(event["exception"]["values"][0]["value"], "thrown in the page")
        crumbs = event["breadcrumbs"]["values"]
        self.assertEqual(crumbs[0]["message"], "from the bridge")
        self.assertIn("page crumb", [c.get("message") for c in crumbs])

    def test_without_a_dsn_the_commands_answer_null_and_nothing_is_sent(self):
        service = self.service()
        self.hosted.set_script(page_script(r"""
          const crumb = await call("plugin:sentry|breadcrumb", { breadcrumb: { message: "m" } });
          const env = await call("plugin:sentry|envelope",
                                 { envelope: '{}\n{"type":"event"}\n{"message":"dropped"}\n' });
          const bytes = await call("plugin:sentry|envelope", { envelope: [123, 125, 10] });
          const wrong = await call("plugin:sentry|envelope", { envelope: 7 });
          await report({ crumb, env, bytes, wrong });
        """))
        # The service listens, but nothing names it.
        app = self.start({"SENTRY_ENVIRONMENT": "unused"})
        app.wait_for(HOSTED_ROOT, 90)
        r = self.reports(1)[0]
        self.assertEqual(r["crumb"], {"ok": True, "value": None})
        self.assertEqual(r["env"], {"ok": True, "value": None})
        self.assertEqual(r["bytes"], {"ok": True, "value": None})
        self.assertEqual(r["wrong"]["ok"], False)
        self.assertTrue(r["wrong"]["error"].startswith("invalid args `envelope` for command `envelope`"))
        time.sleep(1)
        self.assertEqual(service.count, 0)
        self.assertFalse(self.outbox.exists())

    def test_an_envelope_sent_while_the_service_is_down_goes_at_the_next_start(self):
        port = free_port()
        dsn = f"http://e2ekey@127.0.0.1:{port}/42"
        self.hosted.set_script(page_script(r"""
          const r = await call("plugin:sentry|envelope",
                               { envelope: '{}\n{"type":"event"}\n{"message":"while offline"}\n' });
          await report({ r });
        """))
        app = self.start({"SENTRY_DSN": dsn})
        app.wait_for(HOSTED_ROOT, 90)
        self.assertEqual(self.reports(1)[0], {"r": {"ok": True, "value": None}})
        deadline = time.monotonic() + 20
        while not list(self.outbox.glob("*.envelope")) and time.monotonic() < deadline:
            time.sleep(0.2)
        kept = list(self.outbox.glob("*.envelope"))
        self.assertEqual(len(kept), 1)
        app.stop()

        service = self.service(port)
        self.hosted.set_script("")
        app = self.start({"SENTRY_DSN": dsn})
        event = service.next(30).event()
        self.assertEqual(event["message"], "while offline")
        self.assertEqual(event["platform"], "javascript")
        self.assertEqual(event["release"], RELEASE)
        app.wait_for(HOSTED_ROOT, 90)
        time.sleep(2)
        self.assertEqual(service.count, 1)
        self.assertEqual(list(self.outbox.iterdir()), [])

    def test_without_the_http_module_envelopes_wait_in_the_outbox_until_a_start_that_has_it(self):
        # A copy of the program whose HTTP module is gone (a damaged
        # installation), in a folder named as a player's may be.
        built = pathlib.Path(os.environ["DORVAN_APP"])
        folder = self.profile.home / "Jeux vidéo" / "dorvan"
        (folder / "web-process").mkdir(parents=True)
        shutil.copy2(built, folder / "dorvan-builder")
        for module in ("libdorvan-builder.so", "libdorvan-builder-reporter.so", "web-process/libdorvan-builder-web.so"):
            shutil.copy2(built.parent / module, folder / module)
        service = self.service()
        dsn = service.dsn
        self.hosted.set_script(page_script(r"""
          const r = await call("plugin:sentry|envelope",
                               { envelope: '{}\n{"type":"event"}\n{"message":"no http module"}\n' });
          await report({ r });
        """))
        app = App(self.display, self.profile, extra_env={**self.hosted.app_environment(), "SENTRY_DSN": dsn},
                  binary=str(folder / "dorvan-builder"))
        self.addCleanup(app.stop)
        app.wait_for(HOSTED_ROOT, 90)
        self.assertEqual(self.reports(1)[0], {"r": {"ok": True, "value": None}})
        deadline = time.monotonic() + 20
        while not list(self.outbox.glob("*.envelope")) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(len(list(self.outbox.glob("*.envelope"))), 1)
        self.assertIsNone(app.proc.poll())  # still running
        self.assertEqual(service.count, 0)
        app.stop()

        # The whole program sends it at its next start.
        self.hosted.set_script("")
        app = self.start({"SENTRY_DSN": dsn})
        self.assertEqual(service.next(30).event()["message"], "no http module")
        app.wait_for(HOSTED_ROOT, 90)
        deadline = time.monotonic() + 10
        while list(self.outbox.iterdir()) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(list(self.outbox.iterdir()), [])

    def test_a_fatal_start_up_error_is_reported_before_the_process_ends(self):
        # Without a display the shell cannot start: a fatal start-up error.
        service = self.service()
        app_binary = os.environ["DORVAN_APP"]
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.profile.home), "GDK_BACKEND": "x11"}
        for extra, environment in (({}, "production"), ({"SENTRY_ENVIRONMENT": "Nightly QA"}, "Nightly QA")):
            run = subprocess.run([app_binary], env={**base, **extra, "SENTRY_DSN": service.dsn}, capture_output=True,
                                 text=True, timeout=60)
            self.assertEqual(run.returncode, 101)
            self.assertEqual(run.stderr.strip().splitlines(), ["error while running the application: cannot open a display"])
            event = service.next(5).event()
            self.assertEqual(event["level"], "fatal")
            self.assertEqual(event["message"]["formatted"], "error while running the application: cannot open a display")
            self.assertEqual(event["release"], RELEASE)
            self.assertEqual(event["environment"], environment)
        self.assertEqual(service.count, 2)

        # A SENTRY_DSN that does not parse leaves reporting off, without a word.
        run = subprocess.run([app_binary], env={**base, "SENTRY_DSN": f"http://127.0.0.1:{service.port}/42"},
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 101)
        self.assertEqual(run.stderr.strip().splitlines(), ["error while running the application: cannot open a display"])
        time.sleep(0.5)
        self.assertEqual(service.count, 2)


    def test_a_flood_of_envelopes_is_bounded_and_its_losses_are_reported(self):
        # 2,000 envelopes of 10 KB each at a service that takes 20 ms per
        # envelope: the host keeps what its queue holds, drops the rest,
        # answers other calls meanwhile and tells the service how many it
        # dropped.
        service = self.service_with_delay(0.02)
        self.hosted.set_script(page_script(r"""
          const pad = "x".repeat(10000);
          const pending = [];
          const latencies = [];
          await waitFor("idle-measured");
          for (let i = 0; i < 2000; i++) {
            const body = '{}\n{"type":"event"}\n' + JSON.stringify({ message: "flood " + i, extra: { pad } }) + "\n";
            pending.push(call("plugin:sentry|envelope", { envelope: body }));
            if (i % 100 === 99) {
              const t = performance.now();
              const r = await call("plugin:app|version", {});
              if (!r.ok) throw new Error("version: " + JSON.stringify(r));
              latencies.push(performance.now() - t);
            }
          }
          const answers = await Promise.all(pending);
          const refused = answers.filter((a) => !a.ok || a.value !== null).length;
          await report({ latencies, refused });
          await waitFor("flood-counted");
          await call("plugin:sentry|envelope", { envelope: '{}\n{"type":"event"}\n{"message":"after the flood"}\n' });
        """))
        app = self.start({"SENTRY_DSN": service.dsn})
        app.wait_for(HOSTED_ROOT, 90)
        time.sleep(2)
        idle = rss_mib(app.proc.pid)
        peak = idle
        self.hosted.signal("idle-measured")
        deadline = time.monotonic() + 180
        result = None
        while result is None and time.monotonic() < deadline:
            peak = max(peak, rss_mib(app.proc.pid))
            try:
                result = self.hosted.next_report(0.1)["report"]
            except queue.Empty:
                pass
        self.assertIsNotNone(result, "the page did not finish its flood")
        self.assertNotIn("script_error", result, result.get("script_error"))
        self.assertEqual(result["refused"], 0)
        # Every call between the envelopes was answered (the times are a
        # figure for the reader, not a check: they follow the machine's load).
        self.assertEqual(len(result["latencies"]), 20)
        print(f"other calls during the flood: slowest {max(result['latencies']):.0f} ms", file=sys.stderr)
        self.hosted.signal("flood-counted")

        # Every envelope arrives or is counted as dropped, the count going out
        # as client reports with the envelopes that follow.
        events = dropped = 0
        reports = []
        deadline = time.monotonic() + 180
        while events + dropped < 2001 and time.monotonic() < deadline:
            peak = max(peak, rss_mib(app.proc.pid))
            try:
                got = service.next(0.5)
            except queue.Empty:
                continue
            events += sum(1 for h, _ in got.items if h.get("type") == "event")
            for h, payload in got.items:
                if h.get("type") == "client_report":
                    report = json.loads(payload)
                    reports.append(report)
                    for d in report["discarded_events"]:
                        self.assertEqual((d["reason"], d["category"]), ("queue_overflow", "error"))
                        dropped += d["quantity"]
        self.assertEqual(events + dropped, 2001, (events, dropped))
        self.assertGreater(dropped, 1000)
        self.assertLess(peak - idle, 100, f"idle {idle:.1f} MiB, peak {peak:.1f} MiB")

    def test_envelopes_for_a_silent_service_stay_within_a_byte_budget(self):
        # 40 envelopes of 20 MiB for a service that takes each connection and
        # never answers: the host queues what its byte budget holds, counts
        # the rest, and tells the service once it answers again. The same
        # flood refused at the door (an event too large) first shows what
        # carrying such arguments across the bridge costs by itself; queueing
        # may add the queue's 64 MiB, the envelope in flight included.
        service = ReportingService(silent=True)
        self.addCleanup(service.stop)
        self.hosted.set_script(page_script(r"""
          const size = 20 * 1024 * 1024 - 256;
          const head = "{}\n" + JSON.stringify({ type: "attachment", filename: "big.bin", length: size }) + "\n";
          const big = head + "a".repeat(size) + "\n";
          const event = '{"extra":{"big":"' + "e".repeat(size - 64) + '"}}';
          const tooLarge = "{}\n" + JSON.stringify({ type: "event", length: event.length }) + "\n" + event + "\n";
          async function flood(envelope) {
            const answers = [];
            for (let i = 0; i < 40; i++) answers.push(await call("plugin:sentry|envelope", { envelope }));
            return answers;
          }
          await waitFor("idle-measured");
          const refusals = (await flood(tooLarge)).map((a) => a.ok ? "ok" : a.error);
          await report({ refusals, length: tooLarge.length });
          await waitFor("refused-measured");
          const taken = (await flood(big)).filter((a) => a.ok && a.value === null).length;
          await report({ taken, length: big.length });
          await waitFor("answering");
          await call("plugin:sentry|envelope", { envelope: '{}\n{"type":"event"}\n{"message":"after the flood"}\n' });
        """))
        app = self.start({"SENTRY_DSN": service.dsn})
        app.wait_for(HOSTED_ROOT, 90)
        time.sleep(2)
        idle = rss_mib(app.proc.pid)

        def peak_until_report() -> tuple[float, dict]:
            peak = rss_mib(app.proc.pid)
            deadline = time.monotonic() + 300
            while time.monotonic() < deadline:
                peak = max(peak, rss_mib(app.proc.pid))
                try:
                    result = self.hosted.next_report(0.1)["report"]
                except queue.Empty:
                    continue
                self.assertNotIn("script_error", result, result.get("script_error"))
                for _ in range(10):
                    peak = max(peak, rss_mib(app.proc.pid))
                    time.sleep(0.1)
                return peak, result
            self.fail("the page did not finish its flood")

        self.hosted.signal("idle-measured")
        refused_peak, result = peak_until_report()
        self.assertLessEqual(result["length"], 20 * 1024 * 1024)
        self.assertEqual(set(result["refusals"]), {
            "invalid args `envelope` for command `envelope`: the envelope's event is larger than 1048576 bytes "
            "without its breadcrumbs"})
        self.hosted.signal("refused-measured")
        queued_peak, result = peak_until_report()
        self.assertLessEqual(result["length"], 20 * 1024 * 1024)
        self.assertEqual(result["taken"], 40)
        print(f"idle {idle:.1f} MiB, peak refused {refused_peak:.1f} MiB, peak queued {queued_peak:.1f} MiB",
              file=sys.stderr)
        figures = f"idle {idle:.1f} MiB, refused {refused_peak:.1f} MiB, queued {queued_peak:.1f} MiB"
        self.assertLess(queued_peak - refused_peak, 64 + 16, figures)
        # The whole process: the queue with the envelope in flight (three of
        # 20 MiB) and what the webview holds of each 20 MiB argument it hands
        # over (about twice its size, from its arrival until it is answered)
        # beside this host's text of it. Measured at about 120 MiB above idle.
        self.assertLess(queued_peak - idle, 128, figures)

        service.answer_again()
        self.hosted.signal("answering")
        arrived = dropped = 0

        def count_reports(items) -> int:
            n = 0
            for h, payload in items:
                if h.get("type") == "client_report":
                    for d in json.loads(payload)["discarded_events"]:
                        self.assertEqual((d["reason"], d["category"]), ("queue_overflow", "attachment"))
                        n += d["quantity"]
            return n

        while True:
            got = service.next(120)
            arrived += sum(1 for h, _ in got.items if h.get("filename") == "big.bin")
            dropped += count_reports(got.items)
            event = got.event()
            if event is not None and event.get("message") == "after the flood":
                break
        # Envelopes whose request was held went to the outbox, with any
        # client report they carried.
        app.stop()
        kept = 0
        for entry in self.outbox.glob("*.envelope"):
            _, items = parse_envelope(entry.read_bytes())
            kept += sum(1 for h, _ in items if h.get("filename") == "big.bin")
            dropped += count_reports(items)
        self.assertEqual(kept, service.held)
        self.assertEqual(arrived + kept + dropped, 40, (arrived, kept, dropped))
        self.assertGreaterEqual(dropped, 30)


if __name__ == "__main__":
    unittest.main()
