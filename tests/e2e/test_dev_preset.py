"""The development build end to end: its window's page comes from the
development server (a static server of the harness on loopback serving the
loader's files at the fixed development URL), that page is the application's
own and saves the player's web storage, hands over to the production origin,
and the game there reads what was saved.

Runs the dev build with the end-to-end hooks (preset `dev-test`), from
DORVAN_DEV_APP or build-dev-test/ of the checkout."""

import os
import pathlib
import sys
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "harness"))

from app import App, HostTestCase  # noqa: E402
from dev_server import DevServer  # noqa: E402
from hosted import HostedOrigins  # noqa: E402
from pages import page_script  # noqa: E402

DEV_APP = os.environ.get("DORVAN_DEV_APP") or str(ROOT / "build-dev-test" / "app" / "dorvan-builder")

# The loader's own web storage, written before its script runs on the first
# visit: two listed keys and one that is not listed.
SEED = """
if (location.origin === "http://localhost:5173" && localStorage.getItem("seeded") === null) {
  localStorage.setItem("seeded", "1");
  localStorage.setItem("desktop-auth-token", "tok-dev-5173");
  localStorage.setItem("dorvan-history", '["castle"]');
  localStorage.setItem("not-listed", "stays");
}
"""
EXPECTED = '{"dorvan-history":"[\\"castle\\"]","desktop-auth-token":"tok-dev-5173"}'


class DevPresetTest(HostTestCase):
    def setUp(self):
        super().setUp()
        if not pathlib.Path(DEV_APP).is_file():
            self.fail(f"no dev build at {DEV_APP}: cmake --preset dev-test && cmake --build --preset dev-test")
        self.hosted = HostedOrigins().start()
        self.addCleanup(self.hosted.stop)

    def test_loader_from_the_development_server_saves_and_hands_over(self):
        self.hosted.set_script(page_script("""
          await report({ loaded: await call("load_web_storage_migration", {}) });
        """))
        env = {**self.hosted.app_environment(), "DORVAN_TEST_PROXY_IGNORE": "localhost,127.0.0.1"}
        app = App(self.display, self.profile, extra_env=env, init_script=SEED, binary=DEV_APP)
        self.addCleanup(app.stop)

        # The development server is not up yet: the shell's failure page
        # stands in, and the window goes to the server once it answers.
        app.wait_for(r"^probe: load-finished vantoro-app://localhost/offline\.html\?reason=unreachable&wait=3&"
                     r"url=http%3A%2F%2Flocalhost%3A5173%2Findex\.html#", 90)
        dev = DevServer().start()
        self.addCleanup(dev.stop)

        app.wait_for(r"^probe: load-finished http://localhost:5173/index\.html$", 60)
        app.wait_for(r"^probe: load-finished https://vantoro\.app/$", 60)
        self.assertIn("/assets/index-BUQYvphH.js", dev.requests)

        # The loader was a local caller: its save went through, with the
        # listed keys only, in list order.
        self.assertEqual(self.profile.migration_file.read_text(), EXPECTED)
        self.assertEqual(self.hosted.next_report(30)["report"], {"loaded": {"ok": True, "value": EXPECTED}})
        self.assertFalse([l for l in app.lines if l.startswith("navigation refused")], app.lines)
        self.assertFalse([l for l in app.lines if "not allowed by ACL" in l])


if __name__ == "__main__":
    unittest.main()
