"""Start-up of the real application: the window, the loader page and the
start-up failures. The crash-reporter role is tested with crash reporting."""

import sys
import pathlib
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "harness"))

from app import App, HostTestCase, artifacts_dir  # noqa: E402
from hosted import HostedOrigins  # noqa: E402


class StartupTest(HostTestCase):
    tools = ("xdotool", "xprop", "import")

    def start(self, **kwargs) -> App:
        app = App(self.display, self.profile, **kwargs)
        self.addCleanup(app.stop)
        return app

    def test_window_opens_on_the_loader_page(self):
        with HostedOrigins() as hosted:
            hosted.hold.set()  # keep the loader on screen
            app = self.start(extra_env=hosted.app_environment())
            app.wait_for(r"^probe: load-finished vantoro-app://localhost/index\.html$")
            window = app.window()

            self.assertEqual(self.display.run("xdotool", "getwindowname", window).strip(), "Vantoro")
            geometry = self.display.run("xdotool", "getwindowgeometry", window)
            self.assertRegex(geometry, r"Geometry: 1280x800\b")
            hints = self.display.run("xprop", "-id", window, "WM_NORMAL_HINTS")
            self.assertRegex(hints, r"minimum size: 900 by 600")
            wm_class = self.display.run("xprop", "-id", window, "WM_CLASS")
            self.assertIn('"com.dazadozari.dorvanbuilder"', wm_class)

            # The inline style is admitted only by its per-request nonce: the
            # page's dark background shows that the policy and the page agree.
            pixel = self.display.wait_for_pixel(20, 20, ("srgb(3,7,18)", "rgb(3,7,18)"), timeout=20)
            self.display.screenshot(artifacts_dir() / "startup-loader.png")
            self.assertIn(pixel, ("srgb(3,7,18)", "rgb(3,7,18)"))
            hosted.hold.clear()

    def test_failing_context_thread_ends_with_101_and_no_window(self):
        app = self.start(extra_env={"DORVAN_TEST_FAIL_CONTEXT": "broken on purpose"})
        self.assertEqual(app.wait_exit(60), 101)
        lines = [l for l in app.lines if l.strip()]
        self.assertRegex(lines[-2], r"^thread 'gen-app-context' failed: .*broken on purpose")
        self.assertEqual(lines[-1], "the generated application context failed fatally during creation")
        self.assertEqual(self.display.run("xdotool", "search", "--name", "Vantoro", check=False).strip(), "")


if __name__ == "__main__":
    unittest.main()
