"""The webview's own background: the loader's dark one while the local pages
show, a browser's white for a hosted page that sets none, and the colour
given to the hosted page's web process when it starts, not changed under it
afterwards (a change costs that process a second window-sized frame buffer
for as long as it lives)."""

import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "harness"))

from app import App, HostTestCase, artifacts_dir, descendants  # noqa: E402
from hosted import HostedOrigins  # noqa: E402

HOSTED_ROOT = r"^probe: load-finished https://vantoro\.app/$"
WHITE = ("srgb(255,255,255)", "rgb(255,255,255)", "gray(255)", "white")
# The window's size (config/app.json) in 32-bit pixels: one frame.
FRAME_BYTES = 1280 * 800 * 4


def shared_frame_buffers(pid: int) -> int:
    """The window-sized shared memory mappings of one process."""
    count = 0
    try:
        maps = pathlib.Path(f"/proc/{pid}/maps").read_text()
    except OSError:
        return 0
    for line in maps.splitlines():
        fields = line.split(None, 5)
        if len(fields) == 6 and "memfd:" in fields[5]:
            start, end = (int(x, 16) for x in fields[0].split("-"))
            count += end - start >= FRAME_BYTES
    return count


class PageBackgroundTest(HostTestCase):
    tools = ("xdotool", "import", "convert")

    def test_hosted_page_without_background_is_white_and_its_process_keeps_one_frame(self):
        with HostedOrigins() as hosted:
            app = App(self.display, self.profile, extra_env=hosted.app_environment())
            self.addCleanup(app.stop)
            app.wait_for(HOSTED_ROOT, 90)
            app.window()
            # The production site sets no background; away from its heading.
            pixel = self.display.wait_for_pixel(1000, 600, WHITE, timeout=30)
            self.display.screenshot(artifacts_dir() / "page-background-hosted.png")
            self.assertIn(pixel, WHITE)

            web = [p for p in descendants(app.proc.pid) if self._comm(p).startswith("WebKitWebProces")]
            buffers = {p: shared_frame_buffers(p) for p in web}
            # The hosted page's process holds one; the spare one WebKit keeps
            # for the next navigation has drawn nothing.
            self.assertEqual(sum(buffers.values()), 1, buffers)

    @staticmethod
    def _comm(pid: int) -> str:
        try:
            return pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
        except OSError:
            return ""


if __name__ == "__main__":
    unittest.main()
