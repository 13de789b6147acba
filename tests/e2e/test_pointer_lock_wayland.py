"""The cursor lock from the hosted page on a Wayland session: the application
on the toolkit's Wayland backend under a headless compositor, its seat's
pointer driven by our virtual pointer client."""

import json
import pathlib
import sys
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "harness"))

from app import BUNDLE_ID, App, Profile  # noqa: E402
from hosted import HostedOrigins  # noqa: E402
from pages import page_script  # noqa: E402
from wayland import VirtualPointer, WaylandDisplay, require_wayland_tools  # noqa: E402

# Fractions of a pixel too: they add up to whole pixels across events.
MOVES = [(30.5, -20.25), (15.25, 40.5), (-5.75, 3.75)]
TOTAL = (round(sum(m[0] for m in MOVES)), round(sum(m[1] for m in MOVES)))
AFTER = (10, 10)
# Where the pointer stands in the page when the lock is taken.
AT = (400, 300)

# The page follows the pointer through its own mouse events: a locked pointer
# sends the window none, a free one reports where it stands.
SCRIPT = page_script(f"""
// A light page, so that the dark cursor shows against it.
document.documentElement.style.background = "white";
let last = null, moves = 0;
addEventListener("mousemove", (e) => {{ last = [e.clientX, e.clientY]; moves++; }});
// The position once it has reached `want` (the last seen after a time-out).
async function settled(want) {{
  for (let i = 0; i < 200 && !(last && last[0] === want[0] && last[1] === want[1]); i++)
    await new Promise((r) => setTimeout(r, 50));
  return last;
}}
// The window is first mapped small and then tiled: wait for its final size.
for (let i = 0, size = ""; i < 100; i++) {{
  await new Promise((r) => setTimeout(r, 200));
  const now = innerWidth + "x" + innerHeight;
  if (now === size && innerWidth > 400) break;
  size = now;
}}
await report({{ step: "ready" }});
await waitFor("placed");
const start = await settled([{AT[0]}, {AT[1]}]);
const before = await call("get_mouse_delta", {{}});
const lock = await call("lock_cursor", {{}});
const again = await call("lock_cursor", {{}});
const movesAtLock = moves;
// The page changes its cursor while locked: the cursor must stay hidden.
document.documentElement.style.cssText = "height: 100%; cursor: crosshair";
await report({{ step: "locked", start, before, lock, again }});
await waitFor("moved");
let dx = 0, dy = 0, reads = 0;
for (; reads < 100; reads++) {{
  const d = await call("get_mouse_delta", {{}});
  if (!d.ok) {{ await report({{ step: "error", d }}); return; }}
  dx += d.value.dx; dy += d.value.dy;
  if (dx === {TOTAL[0]} && dy === {TOTAL[1]}) break;
  await new Promise((r) => setTimeout(r, 50));
}}
// Later reads must not add anything more.
await new Promise((r) => setTimeout(r, 200));
const extra = await call("get_mouse_delta", {{}});
await report({{ step: "deltas", dx, dy, reads, extra, movesWhileLocked: moves - movesAtLock, last }});
await waitFor("checked");
const unlock = await call("unlock_cursor", {{}});
const after = await call("get_mouse_delta", {{}});
await report({{ step: "unlocked", unlock, after }});
await waitFor("moved-again");
const free = await settled([start[0] + {AFTER[0]}, start[1] + {AFTER[1]}]);
await report({{ step: "free", free }});
""")


class WaylandPointerLockTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_wayland_tools()
        cls.display = WaylandDisplay()
        cls.addClassCleanup(cls.display.stop)
        cls.pointer = VirtualPointer(cls.display)
        cls.addClassCleanup(cls.pointer.stop)

    def setUp(self):
        self.profile = Profile()
        self.addCleanup(self.profile.cleanup)

    def window_origin(self) -> tuple[int, int]:
        """The window's content in output coordinates, as the compositor lays it out."""
        def find(node):
            if node.get("app_id") == BUNDLE_ID:
                return node
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                if (found := find(child)) is not None:
                    return found
            return None
        window = find(json.loads(self.display.swaymsg("-t", "get_tree")))
        self.assertIsNotNone(window, "the compositor shows no window of ours")
        return window["rect"]["x"] + window["window_rect"]["x"], window["rect"]["y"] + window["window_rect"]["y"]

    def cursor_shown(self, at: tuple[int, int], shown: bool, timeout: float = 10.0) -> bool:
        """Waits until the cursor at `at` (output coordinates) is drawn or
        not, as `shown` asks; tells what it was last."""
        deadline = time.monotonic() + timeout
        while True:
            now = self.display.dark_pixels(at[0] - 4, at[1] - 4, 40, 40) > 20
            if now == shown or time.monotonic() > deadline:
                return now
            time.sleep(0.2)

    def test_lock_reports_unaccelerated_deltas_and_unlock_frees_the_pointer(self):
        extent = self.display.size
        with HostedOrigins() as hosted:
            hosted.set_script(SCRIPT)
            app = App(self.display, self.profile, extra_env=hosted.app_environment())
            self.addCleanup(app.stop)

            r = hosted.next_report(120)["report"]
            self.assertEqual(r["step"], "ready", r)
            # Over the page at AT, coming from elsewhere so that the window
            # sees the pointer arrive.
            x, y = self.window_origin()
            self.pointer.move_to(x + AT[0] + 100, y + AT[1] + 100, extent)
            at = (x + AT[0], y + AT[1])
            self.pointer.move_to(*at, extent)
            self.assertTrue(self.cursor_shown(at, True), "no cursor over the page before the lock")
            hosted.signal("placed")

            r = hosted.next_report(60)["report"]
            self.assertEqual(r["step"], "locked", r)
            self.assertEqual(r["start"], list(AT), "the page did not see the pointer arrive")
            start = r["start"]
            self.assertEqual(r["before"], {"ok": True, "value": {"dx": 0, "dy": 0}})
            self.assertEqual(r["lock"], {"ok": True, "value": None})
            self.assertEqual(r["again"], {"ok": True, "value": None})
            time.sleep(1.0)  # time for the page's own cursor to reach the window
            self.assertFalse(self.cursor_shown(at, False), "the cursor is drawn while locked")

            for dx, dy in MOVES:
                self.pointer.move_by(dx, dy)
            hosted.signal("moved")

            r = hosted.next_report(60)["report"]
            self.assertEqual(r["step"], "deltas", r)
            self.assertEqual((r["dx"], r["dy"]), TOTAL, r)
            self.assertEqual(r["extra"], {"ok": True, "value": {"dx": 0, "dy": 0}})
            # Locked: the pointer stood still over the page.
            self.assertEqual(r["movesWhileLocked"], 0, r)
            self.assertEqual(r["last"], start)
            hosted.signal("checked")

            r = hosted.next_report(60)["report"]
            self.assertEqual(r["step"], "unlocked", r)
            self.assertEqual(r["unlock"], {"ok": True, "value": None})
            self.assertEqual(r["after"], {"ok": True, "value": {"dx": 0, "dy": 0}})
            self.assertTrue(self.cursor_shown(at, True), "the cursor stays hidden after the unlock")

            # Free again: motion moves the pointer on from where it was locked.
            self.pointer.move_by(*AFTER)
            hosted.signal("moved-again")
            r = hosted.next_report(60)["report"]
            self.assertEqual(r["step"], "free", r)
            self.assertEqual(r["free"], [start[0] + AFTER[0], start[1] + AFTER[1]], r)


if __name__ == "__main__":
    unittest.main()
