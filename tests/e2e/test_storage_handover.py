"""The hand-over of the player's web storage, end to end: the loader page
exports the listed keys into the migration file, sets its flag and replaces
itself with the hosted origin, which reads and clears the file."""

import json
import os
import pathlib
import shutil
import stat
import sys
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "harness"))

from app import App, HostTestCase, artifacts_dir  # noqa: E402
from hosted import HostedOrigins  # noqa: E402
from pages import page_script  # noqa: E402

HOSTED_ROOT = r"^probe: load-finished https://vantoro\.app/$"
LOADER = r"^probe: load-finished vantoro-app://localhost/index\.html(#dorvan-shell-load=[0-9a-f]{32})?$"
DARK = ("srgb(3,7,18)", "rgb(3,7,18)")


def loader_init(seed: dict | None = None) -> str:
    """A test script for the loader page: seeds its web storage and reports
    every change of the status line, with the retry button's state and place."""
    return """
if (location.protocol === "vantoro-app:") {
  const probe = (m) => window.webkit.messageHandlers.dorvanTestProbe.postMessage(m);
  const seed = %s;
  for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
  document.addEventListener("DOMContentLoaded", () => {
    const status = document.getElementById("status");
    const retry = document.getElementById("retry");
    new MutationObserver(() => {
      const r = retry.getBoundingClientRect();
      probe("status " + JSON.stringify({ text: status.textContent, button: getComputedStyle(retry).display,
                                         x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2),
                                         flag: localStorage.getItem("vantoro-hosted-origin-exported") }));
    }).observe(status, { childList: true, characterData: true, subtree: true });
  });
}
""" % json.dumps(seed or {})


class StorageHandoverTest(HostTestCase):
    tools = ("xdotool", "import")

    def setUp(self):
        super().setUp()
        self.hosted = HostedOrigins().start()
        self.addCleanup(self.hosted.stop)

    def start(self, **kwargs) -> App:
        app = App(self.display, self.profile, extra_env=self.hosted.app_environment(), **kwargs)
        self.addCleanup(app.stop)
        return app

    def migration_text(self) -> str:
        return self.profile.migration_file.read_text(encoding="utf-8")

    def test_first_start_without_keys_then_hosted_page_reads_and_clears(self):
        self.hosted.set_script(page_script("""
          const first = await call("load_web_storage_migration", {});
          const save = await call("save_web_storage_migration", { payload: "{}" });
          const clear = await call("clear_web_storage_migration", {});
          const after = await call("load_web_storage_migration", {});
          await report({ first, save, clear, after, history: history.length });
          history.back();
          await new Promise((r) => setTimeout(r, 1500));
          await report({ still: location.href });
        """))
        app = self.start()
        app.wait_for(HOSTED_ROOT, 90)
        r = self.hosted.next_report(60)["report"]
        self.assertEqual(r["first"], {"ok": True, "value": "{}"})
        self.assertEqual(r["save"], {"ok": False, "error": "Command save_web_storage_migration not allowed by ACL"})
        self.assertEqual(r["clear"], {"ok": True, "value": None})
        self.assertEqual(r["after"], {"ok": True, "value": None})
        self.assertFalse(self.profile.migration_file.exists())
        # The loader replaced its own history entry: nothing to go back to.
        self.assertEqual(r["history"], 1)
        self.assertEqual(self.hosted.next_report(60)["report"], {"still": "https://vantoro.app/"})
        self.assertEqual(len(app.probes("load-finished vantoro-app:")), 1)

    def test_some_keys_exported_once_then_straight_to_the_hosted_origin(self):
        seed = {
            "unlisted-key": "never exported",
            "recent-parts": "brick-2x4 \u2713",
            "dorvan-camera-state": '{"x":1,"y":[2,3]}',
            "ai-model": "",
            "dorvan-locale": "de",
        }
        app = self.start(init_script=loader_init(seed))
        app.wait_for(HOSTED_ROOT, 90)
        expected = {k: seed[k] for k in ("ai-model", "dorvan-camera-state", "dorvan-locale", "recent-parts")}
        self.assertEqual(self.migration_text(), json.dumps(expected, ensure_ascii=False, separators=(",", ":")))
        self.assertEqual(stat.S_IMODE(os.stat(self.profile.migration_file).st_mode), 0o600)
        # The webview writes web storage to disk in batches, shortly after a
        # change; a player who quits within that moment is exported again at
        # the next start (by design: any flag but "true" exports).
        time.sleep(2)
        app.stop()

        # Second start: the flag is "true", so no call is made (the removed
        # file does not come back) and the window goes straight on.
        self.profile.migration_file.unlink()
        app = self.start(init_script=loader_init())
        app.wait_for(HOSTED_ROOT, 90)
        time.sleep(0.5)
        self.assertFalse(self.profile.migration_file.exists())
        app.stop()

        # Any flag value other than "true" exports again.
        for flag in ("TRUE", "1"):
            with self.subTest(flag=flag):
                app = self.start(init_script=loader_init({"vantoro-hosted-origin-exported": flag}))
                app.wait_for(HOSTED_ROOT, 90)
                self.assertEqual(self.migration_text(), json.dumps(expected, ensure_ascii=False,
                                                                   separators=(",", ":")))
                app.stop()
                self.profile.migration_file.unlink()

    def test_payload_over_the_limit_shows_the_failed_state(self):
        self.hosted.hold.set()
        # Web storage holds at most a few MiB per origin, but JSON escapes a
        # control character as six bytes: 1.5 million of them make a payload
        # of about 9 MB.
        app = self.start(init_script=loader_init({"dorvan-history": "\u0001" * 1_500_000}))
        status = json.loads(app.wait_for(r"^probe: status (.*)$", 90).group(1))
        self.assertEqual(status["text"], "Vantoro couldn't start.")
        self.assertEqual(status["button"], "block")
        self.assertIsNone(status["flag"])
        self.assertFalse(self.profile.migration_file.exists())
        self.display.wait_for_pixel(20, 20, DARK)
        time.sleep(0.5)
        self.display.screenshot(artifacts_dir() / "loader-failed.png")

    def test_loading_state_screenshot(self):
        self.hosted.hold.set()
        app = self.start(init_script=r"""
if (location.protocol === "vantoro-app:") {
  window.addEventListener("load", () => setTimeout(() => {
    const visible = (e) => e.checkVisibility ? e.checkVisibility() : getComputedStyle(e).display !== "none";
    window.webkit.messageHandlers.dorvanTestProbe.postMessage("loading " + JSON.stringify({
      text: document.body.innerText.trim(),
      status: visible(document.getElementById("status")),
      retry: visible(document.getElementById("retry")),
    }));
  }, 300));
}
""")
        app.wait_for(LOADER, 90)
        state = json.loads(app.wait_for(r"^probe: loading (.*)$", 30).group(1))
        # What the player reads: the loading line and nothing else.
        self.assertEqual(state, {"text": "Loading Vantoro\u2026", "status": True, "retry": False})
        self.assertEqual(self.display.wait_for_pixel(20, 20, DARK), DARK[0])
        time.sleep(0.5)
        self.display.screenshot(artifacts_dir() / "loader-loading.png")

    def test_retry_after_the_cause_is_removed(self):
        # A directory where the migration file belongs makes every save fail.
        self.profile.migration_file.mkdir(parents=True)
        app = self.start(init_script=loader_init({"dorvan-locale": "fr"}))
        status = json.loads(app.wait_for(r"^probe: status (.*)$", 90).group(1))
        self.assertEqual(status["text"], "Vantoro couldn't start.")
        self.assertEqual(status["button"], "block")
        self.assertIsNone(status["flag"])

        shutil.rmtree(self.profile.migration_file)
        window = app.window()
        self.display.run("xdotool", "mousemove", "--window", window, str(status["x"]), str(status["y"]),
                         "click", "1")
        app.wait_for(HOSTED_ROOT, 90)
        self.assertEqual(self.migration_text(), '{"dorvan-locale":"fr"}')


if __name__ == "__main__":
    unittest.main()
