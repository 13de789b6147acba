"""The cursor lock from the hosted page, with real pointer motion from XTest."""

import pathlib
import re
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "harness"))

from app import App, HostTestCase  # noqa: E402
from hosted import HostedOrigins  # noqa: E402
from pages import page_script  # noqa: E402

MOVES = [(30, -20), (15, 40), (-5, 3)]
TOTAL = (sum(m[0] for m in MOVES), sum(m[1] for m in MOVES))

SCRIPT = page_script(f"""
const before = await call("get_mouse_delta", {{}});
const lock = await call("lock_cursor", {{}});
const again = await call("lock_cursor", {{}});
await report({{ step: "locked", before, lock, again }});
await waitFor("moved");
let dx = 0, dy = 0, reads = 0;
for (; reads < 100; reads++) {{
  const d = await call("get_mouse_delta", {{}});
  if (!d.ok) {{ await report({{ step: "error", d }}); return; }}
  dx += d.value.dx; dy += d.value.dy;
  if (dx === {TOTAL[0]} && dy === {TOTAL[1]}) break;
  await new Promise((r) => setTimeout(r, 50));
}}
await report({{ step: "deltas", dx, dy, reads }});
await waitFor("checked");
const unlock = await call("unlock_cursor", {{}});
const after = await call("get_mouse_delta", {{}});
await report({{ step: "unlocked", unlock, after }});
""")


class PointerLockTest(HostTestCase):
    tools = ("xdotool",)

    def pointer(self) -> tuple[int, int]:
        out = self.display.run("xdotool", "getmouselocation")
        m = re.search(r"x:(-?\d+) y:(-?\d+)", out)
        return int(m.group(1)), int(m.group(2))

    def test_lock_reports_deltas_and_unlock_restores_the_cursor(self):
        profile = self.profile
        with HostedOrigins() as hosted:
            hosted.set_script(SCRIPT)
            self.display.run("xdotool", "mousemove", "500", "300")
            app = App(self.display, profile, extra_env=hosted.app_environment())
            self.addCleanup(app.stop)

            r = hosted.next_report(90)["report"]
            self.assertEqual(r["step"], "locked", r)
            self.assertEqual(r["before"], {"ok": True, "value": {"dx": 0, "dy": 0}})
            self.assertEqual(r["lock"], {"ok": True, "value": None})
            self.assertEqual(r["again"], {"ok": True, "value": None})

            for dx, dy in MOVES:
                self.display.run("xdotool", "mousemove_relative", "--", str(dx), str(dy))
            # Decoupled: the system cursor stays where it was locked.
            self.assertEqual(self.pointer(), (500, 300))
            hosted.signal("moved")

            r = hosted.next_report(60)["report"]
            self.assertEqual(r["step"], "deltas", r)
            self.assertEqual((r["dx"], r["dy"]), TOTAL)
            hosted.signal("checked")

            r = hosted.next_report(60)["report"]
            self.assertEqual(r["step"], "unlocked", r)
            self.assertEqual(r["unlock"], {"ok": True, "value": None})
            self.assertEqual(r["after"], {"ok": True, "value": {"dx": 0, "dy": 0}})
            self.assertEqual(self.pointer(), (500, 300))
            # Coupled again: motion moves the cursor.
            self.display.run("xdotool", "mousemove_relative", "--", "10", "10")
            self.assertEqual(self.pointer(), (510, 310))


if __name__ == "__main__":
    unittest.main()
