"""A file dragged from another program and dropped on the window reaches the
game as page events and never navigates it away. The drag is real: a GTK
program offers the file and XTest moves the pointer under Xvfb."""

import os
import pathlib
import subprocess
import sys
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "harness"))

from app import App, HostTestCase  # noqa: E402
from hosted import HostedOrigins  # noqa: E402
from pages import page_script  # noqa: E402

SCRIPT = page_script("""
const seen = [];
for (const name of ["enter", "over", "drop", "leave"]) {
  await bridge.listen("file-drop://" + name, (e) => {
    if (name === "over" && seen.some((s) => s.event === e.event)) return;
    seen.push({ event: e.event, payload: e.payload });
    if (name === "drop") {
      setTimeout(() => report({ seen, href: location.href, history: history.length }), 1000);
    }
  });
}
await report({ listening: true });
""")


class FileDropTest(HostTestCase):
    tools = ("xdotool",)

    def test_dropped_file_becomes_events_and_the_page_stays(self):
        source_binary = os.environ.get("DORVAN_DRAG_SOURCE")
        if not source_binary:
            raise RuntimeError("DORVAN_DRAG_SOURCE must name the drag-source test program")
        dropped = self.profile.home / "castle plan.vbk"
        dropped.write_text("bricks")
        with HostedOrigins() as hosted:
            hosted.set_script(SCRIPT)
            app = App(self.display, self.profile, extra_env=hosted.app_environment())
            self.addCleanup(app.stop)
            self.assertEqual(hosted.next_report(90)["report"], {"listening": True})
            window = app.window()

            source = subprocess.Popen([source_binary, str(dropped)],
                                      env=dict(os.environ, DISPLAY=self.display.name, GDK_BACKEND="x11",
                                               GTK_A11Y="none"),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(source.wait, 10)
            self.addCleanup(source.kill)
            deadline = time.monotonic() + 30
            source_window = ""
            while not source_window and time.monotonic() < deadline:
                source_window = self.display.run("xdotool", "search", "--name", "^drag-source$", check=False).strip()
                time.sleep(0.2)
            self.assertTrue(source_window, "the drag source did not open")
            source_window = source_window.split()[0]
            time.sleep(0.5)

            # With no window manager both windows sit at the screen's origin,
            # the small source on top: press on it, drag out onto the game
            # window, release there.
            self.display.run("xdotool", "mousemove", "--sync", "100", "100")
            self.display.run("xdotool", "mousedown", "1")
            for x, y in ((110, 105), (130, 110), (200, 150), (300, 250), (500, 350), (600, 400), (620, 410)):
                self.display.run("xdotool", "mousemove", "--sync", str(x), str(y))
                time.sleep(0.15)
            self.display.run("xdotool", "mouseup", "1")

            r = hosted.next_report(30)["report"]
            events = [s["event"] for s in r["seen"]]
            self.assertEqual(events[0], "file-drop://enter", r)
            self.assertIn("file-drop://over", events)
            drop = next(s["payload"] for s in r["seen"] if s["event"] == "file-drop://drop")
            self.assertEqual(drop["paths"], [str(dropped)])
            # The window sits at the screen's origin: the drop point is where
            # the pointer was released, in the page's pixels.
            geometry = self.display.run("xdotool", "getwindowgeometry", window)
            self.assertIn("Position: 0,0", geometry)
            self.assertAlmostEqual(drop["position"]["x"], 620, delta=2)
            self.assertAlmostEqual(drop["position"]["y"], 410, delta=2)
            self.assertEqual(r["href"], "https://vantoro.app/")
            self.assertEqual(r["history"], 1)
            self.assertFalse([line for line in app.probes("load-finished") if "file:" in line])


if __name__ == "__main__":
    unittest.main()
