"""The window never strands the player: with the hosted origin out of reach
(stopped, a certificate the build does not trust, a 5xx answer) or its web
process killed, the shell shows its own page and brings the game back, at its
first load and at any later moment of the game's life."""

import json
import os
import pathlib
import signal
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "harness"))

from app import App, HostTestCase, artifacts_dir  # noqa: E402
from hosted import HostedOrigins  # noqa: E402
from pages import page_script  # noqa: E402
from reporting import ReportingService  # noqa: E402

HOSTED_ROOT = r"^probe: load-finished https://vantoro\.app/$"
FAILURE_PAGE = r"^probe: load-finished vantoro-app://localhost/offline\.html\?"
TITLE = "Vantoro can't reach its servers."

# Reports every page the window shows, read from its DOM.
PAGE_PROBE = """
const probe = (m) => window.webkit.messageHandlers.dorvanTestProbe.postMessage(m);
document.addEventListener("DOMContentLoaded", () => setTimeout(() => {
  const retry = document.getElementById("retry");
  const r = retry ? retry.getBoundingClientRect() : { x: 0, y: 0, width: 0, height: 0 };
  probe("page " + JSON.stringify({
    url: location.href,
    history: history.length,
    title: document.getElementById("title")?.textContent ?? null,
    reason: document.getElementById("reason")?.textContent ?? null,
    controls: [...document.querySelectorAll("button, a, input, select, textarea")].map((e) => e.textContent.trim()),
    focused: document.activeElement?.id ?? null,
    x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2),
  }));
}, 100));
"""


# Lets the test move the game as a player's game would: on a key, the hosted
# page reloads itself, goes to its own address, follows a link to another of
# its pages, goes to an address that its server redirects to another page, or
# sends the window to about:blank.
GAME_KEYS = """
document.addEventListener("keydown", (e) => {
  if (location.protocol !== "https:") return;
  if (e.key === "r") location.reload();
  if (e.key === "s") location.href = location.href;
  if (e.key === "b") location.href = "about:blank";
  if (e.key === "d") location.href = "/__redirect?to=" + encodeURIComponent("https://vantoro.app/c");
  if (e.key === "l") {
    const a = document.createElement("a");
    a.href = location.pathname === "/a" ? "/b" : "/a";
    a.textContent = "next";
    document.body.appendChild(a);
    a.click();
  }
});
"""

# (failure, key of the reason's word in the failure page address, reason shown)
FAILURES = {
    "server": ("server", "The server ran into a problem."),
    "refused": ("unreachable", "The server could not be reached."),
    "tls": ("tls", "The server's identity could not be verified, so no connection was made."),
}
MOVES = {"reload": "r", "same_page": "s", "link": "l"}


def web_processes(root: int) -> list[int]:
    """The WebKit web processes among the descendants of `root`."""
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        for child in children.get(pid, []):
            todo.append(child)
            try:
                comm = pathlib.Path(f"/proc/{child}/comm").read_text().strip()
            except OSError:
                continue
            if comm.startswith("WebKitWebProces"):
                found.append(child)
    return found


class RecoveryTest(HostTestCase):
    tools = ("xdotool", "import")

    def setUp(self):
        super().setUp()
        self.hosted = HostedOrigins().start()
        self.addCleanup(self.hosted.stop)

    def start(self, env: dict | None = None) -> App:
        app = App(self.display, self.profile, extra_env=env if env is not None else self.hosted.app_environment(),
                  init_script=PAGE_PROBE + GAME_KEYS)
        self.addCleanup(app.stop)
        return app

    def page(self, app: App, prefix: str, start: int = 0, timeout: float = 60) -> dict:
        """The first page report (from stderr line `start`) whose URL starts with `prefix`."""
        m = app.wait_for(r"^probe: page (\{.*\"url\":\"" + prefix.replace(".", r"\.").replace("?", r"\?") + ".*)$",
                         timeout, start)
        return json.loads(m.group(1))

    def break_origin(self, failure: str) -> None:
        if failure == "server":
            self.hosted.page_status = 503
        elif failure == "refused":
            self.hosted.stop_origin()
        else:
            self.hosted.serve_untrusted_certificate(True)

    def mend_origin(self, failure: str) -> None:
        if failure == "server":
            self.hosted.page_status = None
        elif failure == "refused":
            self.hosted.start_origin()
        else:
            self.hosted.serve_untrusted_certificate(False)

    def game_moves_against(self, failure: str) -> None:
        """The game loads first; then each move of the game meets the broken
        origin twice: the failure page comes, with its reason, and the game
        comes back by itself once the origin answers, then at once on "Try
        again"."""
        code, reason = FAILURES[failure]
        app = self.start()
        game = self.page(app, "https://vantoro.app/", timeout=90)
        window = app.window()
        # The redirect answers while the pages fail (a server whose pages
        # break behind a working front).
        moves = {**MOVES, "redirect": "d"} if failure == "server" else MOVES
        for move, key in moves.items():
            for back_by in ("itself", "try-again"):
                with self.subTest(move=move, back_by=back_by):
                    before = game["url"]
                    expected = {
                        "link": "https://vantoro.app/b" if before.endswith("/a") else "https://vantoro.app/a",
                        "redirect": "https://vantoro.app/c",
                    }.get(move, before)
                    self.break_origin(failure)
                    mark = len(app.lines)
                    self.display.run("xdotool", "key", "--window", window, key)
                    page = self.page(app, "vantoro-app://localhost/offline.html?", start=mark, timeout=60)
                    self.assert_failure_page(page, reason, history=None)
                    self.assertIn(f"reason={code}&", page["url"])
                    self.assertIn("url=" + urllib.parse.quote(expected, safe=""), page["url"])
                    self.assertFalse([l for l in app.lines[mark:] if l.startswith("navigation refused")])

                    if back_by == "try-again":
                        # The page's own try fails too; the next page waits 6 s.
                        mark = len(app.lines)
                        page = self.page(app, "vantoro-app://localhost/offline.html?", start=mark, timeout=30)
                        self.assertIn("wait=6&", page["url"])
                        self.assertIn("url=" + urllib.parse.quote(expected, safe=""), page["url"])
                    mark = len(app.lines)
                    self.mend_origin(failure)
                    started = time.monotonic()
                    if back_by == "try-again":
                        self.display.run("xdotool", "mousemove", "--window", window, str(page["x"]),
                                         str(page["y"]), "click", "1")
                    game = self.page(app, "https://vantoro.app/", start=mark, timeout=30)
                    self.assertEqual(game["url"], expected)
                    self.assertEqual(game["history"], 1)
                    # Within the first waits (3 s, then 6 s) by itself; at once
                    # on "Try again", well before the 6 s wait.
                    self.assertLess(time.monotonic() - started, 15 if back_by == "itself" else 5)
        self.assertFalse([l for l in app.lines if l.startswith("navigation refused")])

    def test_game_moves_against_a_server_error(self):
        self.game_moves_against("server")

    def test_game_moves_against_a_refused_connection(self):
        self.game_moves_against("refused")

    def test_game_moves_against_an_untrusted_certificate(self):
        self.game_moves_against("tls")

    def test_about_blank_as_top_document_gives_the_game_back(self):
        app = self.start()
        game = self.page(app, "https://vantoro.app/", timeout=90)
        mark = len(app.lines)
        self.display.run("xdotool", "key", "--window", app.window(), "b")
        line = app.wait_for(r"^navigation refused: about:blank \(.*\); the window goes back to "
                            r"https://vantoro\.app/$", 30, mark)
        self.assertTrue(line)
        back = self.page(app, "https://vantoro.app/", start=mark, timeout=30)
        self.assertEqual(back["url"], game["url"])
        self.assertEqual(len([l for l in app.lines[mark:] if l.startswith("navigation refused")]), 1)

    def assert_failure_page(self, page: dict, reason: str, history: int | None = 1) -> None:
        self.assertEqual(page["title"], TITLE)
        self.assertEqual(page["reason"], reason)
        self.assertEqual(page["controls"], ["Try again"])  # nothing else, and no way past a certificate
        self.assertEqual(page["focused"], "retry")
        if history is not None:
            self.assertEqual(page["history"], history)

    def test_origin_stopped_then_started_comes_back_by_itself(self):
        self.hosted.stop_origin()
        app = self.start()
        page = self.page(app, "vantoro-app://localhost/offline.html?")
        self.assertIn(page["reason"], ("The server could not be reached.", "Your computer seems to be offline."))
        self.assert_failure_page(page, page["reason"])
        self.assertIn("url=https%3A%2F%2Fvantoro.app%2F", page["url"])
        self.display.wait_for_pixel(20, 20, ("srgb(3,7,18)", "rgb(3,7,18)"))
        self.display.screenshot(artifacts_dir() / "recovery-offline.png")
        self.assertFalse(app.probes("load-finished https://"))

        # Back within the first waits (3 s, then 6 s), with no help.
        self.hosted.start_origin()
        started = time.monotonic()
        hosted = self.page(app, "https://vantoro.app/", timeout=30)
        self.assertLess(time.monotonic() - started, 15)
        self.assertEqual(hosted["history"], 1)

    def test_try_again_retries_at_once(self):
        self.hosted.stop_origin()
        app = self.start()
        # The second failure page waits 6 s before its own try.
        page = self.page(app, "vantoro-app://localhost/offline.html?reason=", timeout=60)
        mark = len(app.lines)
        page = self.page(app, "vantoro-app://localhost/offline.html?", start=mark, timeout=30)
        self.assertIn("wait=6", page["url"])
        self.hosted.start_origin()
        started = time.monotonic()
        self.display.run("xdotool", "mousemove", "--window", app.window(), str(page["x"]), str(page["y"]), "click", "1")
        hosted = self.page(app, "https://vantoro.app/", start=mark, timeout=10)
        self.assertLess(time.monotonic() - started, 4)
        self.assertEqual(hosted["history"], 1)

    def test_untrusted_certificate_gives_the_page_and_no_way_past(self):
        env = {k: v for k, v in self.hosted.app_environment().items() if k not in ("DORVAN_TEST_CERT",
                                                                                    "DORVAN_TEST_CERT_HOSTS")}
        app = self.start(env)
        page = self.page(app, "vantoro-app://localhost/offline.html?")
        self.assert_failure_page(page, "The server's identity could not be verified, so no connection was made.")
        self.display.screenshot(artifacts_dir() / "recovery-tls.png")
        # Trying again checks the certificate again: the page comes back.
        mark = len(app.lines)
        self.display.run("xdotool", "mousemove", "--window", app.window(), str(page["x"]), str(page["y"]), "click", "1")
        again = self.page(app, "vantoro-app://localhost/offline.html?", start=mark, timeout=30)
        self.assertIn("reason=tls", again["url"])
        self.assertFalse(app.probes("load-finished https://"))
        self.assertFalse([r for r in self.hosted.requests if r[1] == "/"])

    def test_server_error_gives_the_page_until_the_server_recovers(self):
        self.hosted.page_status = 503
        app = self.start()
        page = self.page(app, "vantoro-app://localhost/offline.html?")
        self.assert_failure_page(page, "The server ran into a problem.")
        self.hosted.page_status = None
        self.assertEqual(self.page(app, "https://vantoro.app/", timeout=30)["history"], 1)

    def test_crafted_failure_page_address_never_loads(self):
        # A page of the local origin sends the window to the failure page
        # with a script or data address as the target, or with a mark it made
        # up: only the shell loads its failure page, so the navigation is
        # refused before any request, and nothing of the target runs.
        self.hosted.hold.set()
        crafted = [
            "javascript:window.webkit.messageHandlers.dorvanTestProbe.postMessage('pwned')",
            "data:text/html,<script>window.webkit.messageHandlers.dorvanTestProbe.postMessage('pwned')</script>",
            " javascript:window.webkit.messageHandlers.dorvanTestProbe.postMessage('pwned')",
        ]
        for target in crafted:
            for mark in ("", "#dorvan-shell-load=00000000000000000000000000000000"):
                with self.subTest(target=target[:12], mark=bool(mark)):
                    script = PAGE_PROBE + """
if (location.pathname === "/index.html") {
  location.replace("vantoro-app://localhost/offline.html?reason=tls&wait=1&url=" + encodeURIComponent(%s) + %s);
}
""" % (json.dumps(target), json.dumps(mark))
                    app = App(self.display, self.profile, extra_env=self.hosted.app_environment(),
                              init_script=script)
                    self.addCleanup(app.stop)
                    app.wait_for(r"^navigation refused: vantoro-app://localhost/offline\.html\?reason=tls&wait=1&url="
                                 r".* \(a page-started navigation to the local origin\)$", 60)
                    time.sleep(2.5)
                    self.assertFalse(app.probes("pwned"))
                    self.assertFalse(app.probes("page {\"url\":\"vantoro-app://localhost/offline"))
                    self.assertFalse([l for l in app.probes("load-finished") if "index.html" not in l])
                    app.stop()
        self.hosted.hold.clear()

    def test_web_process_killed_once_reloads_twice_shows_the_page(self):
        self.hosted.set_script(page_script("""
          await report({ lock: await call("lock_cursor", {}) });
        """))
        service = ReportingService()
        self.addCleanup(service.stop)
        app = self.start({**self.hosted.app_environment(), "SENTRY_DSN": service.dsn})
        self.page(app, "https://vantoro.app/", timeout=90)
        self.assertEqual(self.hosted.next_report(30)["report"], {"lock": {"ok": True, "value": None}})

        # A web process killed while WebKit still launches it ends the whole
        # application (WebKit's own abort), so the kills wait for quiet.
        time.sleep(2)
        mark = len(app.lines)
        victims = web_processes(app.proc.pid)
        self.assertTrue(victims)
        for pid in victims:
            os.kill(pid, signal.SIGKILL)
        self.page(app, "https://vantoro.app/", start=mark, timeout=60)
        self.assertFalse(app.probes("page {\"url\":\"vantoro-app://localhost/offline"))
        self.hosted.next_report(30)
        # Each end is one event of the reporting client.
        event = service.next(30).event()
        self.assertEqual(event["tags"]["web_process.end"], "crashed")
        self.assertEqual(event["tags"]["window"], "main")
        self.assertEqual(event["request"]["url"], "https://vantoro.app/")

        time.sleep(2)
        mark = len(app.lines)
        for pid in web_processes(app.proc.pid):
            os.kill(pid, signal.SIGKILL)
        page = self.page(app, "vantoro-app://localhost/offline.html?", start=mark, timeout=60)
        self.assertEqual(page["title"], TITLE)
        self.assertEqual(page["reason"], "The game stopped unexpectedly.")
        self.assertEqual(page["focused"], "retry")
        self.display.screenshot(artifacts_dir() / "recovery-crashed.png")

        # The shell let the cursor go: motion moves it again, so the player
        # can reach the button (Enter works as well, the button has the focus).
        self.display.run("xdotool", "mousemove", "500", "300")
        self.display.run("xdotool", "mousemove_relative", "--", "10", "10")
        self.assertEqual(self.display.run("xdotool", "getmouselocation").split()[:2], ["x:510", "y:310"])
        mark = len(app.lines)
        self.display.run("xdotool", "key", "--window", app.window(), "Return")
        self.page(app, "https://vantoro.app/", start=mark, timeout=30)


if __name__ == "__main__":
    unittest.main()
