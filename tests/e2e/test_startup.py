"""Start-up of the real application: the window, the loader page and the
start-up failures. The crash-reporter role is tested with crash reporting."""

import json
import sys
import time
import pathlib
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "harness"))

from app import App, HostTestCase, artifacts_dir  # noqa: E402
from frames import Sampler  # noqa: E402
from hosted import HostedOrigins  # noqa: E402


# On the loader page: reads the nonce of its style element, then tries an
# inline script, which the policy must refuse; the refusal names the policy
# that the page was served with.
POLICY_PROBE = r"""
if (location.protocol === "vantoro-app:") {
  const probe = (m) => window.webkit.messageHandlers.dorvanTestProbe.postMessage(m);
  let violation = null;
  let policy = null;
  document.addEventListener("securitypolicyviolation", (e) => {
    violation = e.effectiveDirective;
    policy = e.originalPolicy;
  });
  document.addEventListener("DOMContentLoaded", async () => {
    const inline = document.createElement("script");
    inline.textContent = "window.__inlineRan = true;";
    document.head.appendChild(inline);
    await new Promise((r) => setTimeout(r, 300));
    probe("policy " + JSON.stringify({
      nonce: document.querySelector("style").nonce,
      inline_ran: window.__inlineRan === true,
      violation,
      policy,
    }));
  });
}
"""


class StartupTest(HostTestCase):
    tools = ("xdotool", "xprop", "import")

    def start(self, **kwargs) -> App:
        app = App(self.display, self.profile, **kwargs)
        self.addCleanup(app.stop)
        return app

    def test_window_opens_on_the_loader_page(self):
        with HostedOrigins() as hosted:
            hosted.hold.set()  # keep the loader on screen
            app = self.start(extra_env=hosted.app_environment(), init_script=POLICY_PROBE)
            app.wait_for(r"^probe: load-finished vantoro-app://localhost/index\.html(#dorvan-shell-load=[0-9a-f]{32})?$")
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

            # The policy is there and holds: an inline script is refused, and
            # the policy it was refused by carries the style element's nonce.
            policy = json.loads(app.wait_for(r"^probe: policy (.*)$", 30).group(1))
            header = policy["policy"] or ""
            directives = {d.split()[0]: d.split()[1:] for d in header.split("; ") if d}
            self.assertEqual(directives.get("default-src"), ["'self'"], header)
            self.assertEqual(directives["script-src"][0], "'self'")
            self.assertRegex(" ".join(directives["script-src"][1:]), r"^'sha256-[A-Za-z0-9+/]{43}='$")
            self.assertTrue(policy["nonce"])
            self.assertIn(f"'nonce-{policy['nonce']}'", directives["style-src"])
            self.assertFalse(policy["inline_ran"])
            self.assertIn(policy["violation"], ("script-src", "script-src-elem"))
            hosted.hold.clear()

    def test_first_frame_shows_the_loader_look_and_no_light_frame_follows(self):
        # Sampled from before the spawn, as a player would see the window:
        # the first thing drawn is the loader's look (dark background, the
        # brick), never the toolkit's light default, and the webview takes
        # over from it without a light frame either.
        with HostedOrigins() as hosted:
            hosted.hold.set()  # keep the loader on screen
            # Every fourth row: the brick's 4px rise crosses one of them.
            sampler = Sampler(self.display.name, step=4)
            self.addCleanup(sampler.close)
            sampler.start()
            app = self.start(extra_env=hosted.app_environment())
            app.wait_for(r"^probe: load-finished vantoro-app://localhost/index\.html(#dorvan-shell-load=[0-9a-f]{32})?$")
            # The webview's own frames: the loader page's brick pulses, where
            # the toolkit's placeholder stands still.
            loaded_at = time.monotonic()
            animated = sampler.wait_until(
                lambda samples: len({s.rows for s in samples if s.at > loaded_at and s.kind() == "loader"}) >= 3, 30)
            samples = sampler.stop()
            hosted.hold.clear()
        kinds = [s.kind() for s in samples]
        drawn = [k for k in kinds if k != "black"]
        self.assertTrue(drawn, "nothing was ever drawn")
        self.assertEqual(drawn[0], "loader", kinds[:20])
        self.assertNotIn("light", kinds)
        self.assertTrue(animated, "the loader page's animation never showed: " + str(kinds[-20:]))

    def test_failing_context_thread_ends_with_101_and_no_window(self):
        app = self.start(extra_env={"DORVAN_TEST_FAIL_CONTEXT": "broken on purpose"})
        self.assertEqual(app.wait_exit(60), 101)
        lines = [l for l in app.lines if l.strip()]
        self.assertRegex(lines[-2], r"^thread 'gen-app-context' failed: .*broken on purpose")
        self.assertEqual(lines[-1], "the generated application context failed fatally during creation")
        self.assertEqual(self.display.run("xdotool", "search", "--name", "Vantoro", check=False).strip(), "")


if __name__ == "__main__":
    unittest.main()
