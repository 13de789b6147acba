"""Only the shell puts its own pages in the window. A script on the hosted
origin tries every way a page has to send the window, or a frame of it, to the
local scheme (and the window to pages that are no https pages); each attempt
must be refused before a request is made, the player's migration file must stay
as it was byte for byte, and the game's page must stay in the window.

One application start serves every attempt: the hosted page reports before
each one, the test notes where stderr stands and lets it go, and the page
reports again once the attempt had time to land."""

import json
import pathlib
import re
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "harness"))

from app import App, HostTestCase  # noqa: E402
from hosted import HostedOrigins  # noqa: E402
from pages import page_script  # noqa: E402

PRODUCTION = "https://vantoro.app/"
HANDED_OVER = '{"desktop-auth-token":"tok-7c1e","dorvan-history":"[\\"castle\\"]"}'

LOCAL_TARGETS = ["vantoro-app://localhost/", "vantoro-app://localhost:8080/", "vantoro-app://other/"]
METHODS = ["location", "link", "form-post", "window-open", "meta-refresh", "redirect", "frame"]
# The reason each method is refused for, as the shell's stderr line gives it.
PAGE_STARTED = "a page-started navigation to the local origin"
# The one-time mark that the shell's own loads of a local page carry.
SHELL_MARK = "#dorvan-shell-load=[0-9a-f]{32}"
REASONS = {"window-open": "a new window on the local origin", "redirect": "a redirect to the local origin"}

# Top-document targets that are neither the local origin nor https: refused
# once their answer is in, before the document is shown.
OTHER_TARGETS = ["http://vantoro.app/plain", "data:text/html,<p>replaced</p>"]

SCRIPT = page_script(r"""
const ATTEMPTS = %s;
window.__still_the_game = true;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const button = document.createElement("button");
button.style.cssText = "position:fixed;inset:0;width:100%%;height:100%%;opacity:0.01;z-index:9";
document.body.appendChild(button);

function attempt(method, target) {
  switch (method) {
    case "location":
      location.href = target;
      break;
    case "link": {
      const a = document.createElement("a");
      a.href = target;
      document.body.appendChild(a);
      a.click();
      break;
    }
    case "form-post": {
      const form = document.createElement("form");
      form.method = "post";
      form.action = target;
      const field = document.createElement("input");
      field.name = "payload";
      field.value = "{}";
      form.appendChild(field);
      document.body.appendChild(form);
      form.submit();
      break;
    }
    case "meta-refresh": {
      const meta = document.createElement("meta");
      meta.httpEquiv = "refresh";
      meta.content = "0;url=" + target;
      document.head.appendChild(meta);
      break;
    }
    case "redirect":
      location.href = "/__redirect?to=" + encodeURIComponent(target);
      break;
    case "frame": {
      const frame = document.createElement("iframe");
      frame.src = target;
      document.body.appendChild(frame);
      break;
    }
  }
}

await waitFor("seeded");
for (const [method, target] of ATTEMPTS) {
  const r = button.getBoundingClientRect();
  // window.open needs the player's click; the test makes it.
  button.onclick = method === "window-open" ? () => { window.open(target); } : null;
  await report({ step: "before", method, target, x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) });
  await waitFor(method + " " + target);
  if (method !== "window-open") attempt(method, target);
  await sleep(1200);
  await report({ step: "after", method, target, href: location.href, same: window.__still_the_game === true });
}
""")


class NavigationPolicyTest(HostTestCase):
    tools = ("xdotool",)

    def test_pages_cannot_send_the_window_to_the_local_scheme(self):
        attempts = [[m, t] for t in LOCAL_TARGETS for m in METHODS] + [["location", t] for t in OTHER_TARGETS]
        with HostedOrigins() as hosted:
            hosted.set_script(SCRIPT % json.dumps(attempts))
            app = App(self.display, self.profile, extra_env=hosted.app_environment())
            self.addCleanup(app.stop)
            app.wait_for(r"^probe: load-finished https://vantoro\.app/$", 90)
            window = app.window()
            # The loader saved "{}" on its way; the player's data stands in for it.
            self.profile.migration_file.write_text(HANDED_OVER)
            hosted.signal("seeded")

            for method, target in attempts:
                before = hosted.next_report(30)["report"]
                self.assertEqual((before.get("step"), before.get("method"), before.get("target")),
                                 ("before", method, target), before)
                mark = len(app.lines)
                hosted.signal(method + " " + target)
                if method == "window-open":
                    self.display.run("xdotool", "mousemove", "--window", window, str(before["x"]), str(before["y"]),
                                     "click", "1")
                after = hosted.next_report(30)["report"]
                with self.subTest(method=method, target=target):
                    self.assertEqual(after["step"], "after", after)
                    self.assertEqual(after["href"], PRODUCTION)
                    self.assertTrue(after["same"], "the game's document was replaced")
                    refused = [l for l in app.lines[mark:] if l.startswith("navigation refused: ")]
                    if target in LOCAL_TARGETS:
                        reason = REASONS.get(method, PAGE_STARTED)
                        self.assertIn(f"navigation refused: {target} ({reason})", refused, app.lines[mark:])
                    else:
                        self.assertIn(f"navigation refused: {target} (a top document that is no https page)",
                                      refused, app.lines[mark:])

            self.assertEqual(self.profile.migration_file.read_text(), HANDED_OVER)
            # The loader of the first start, loaded by the shell with its mark,
            # is the only local page the window ever loaded; each load after
            # it (a refused one ends as a load of the page that stayed) names
            # the game.
            loads = app.probes("load-finished")
            self.assertRegex(loads[0], r"^load-finished vantoro-app://localhost/index\.html" + SHELL_MARK + "$")
            self.assertEqual(set(loads[1:]), {"load-finished " + PRODUCTION})

    def test_history_cannot_take_the_window_back_to_the_loader(self):
        # The loader adds an entry of its own before it replaces itself with
        # the game, so that the game's history holds a local page behind it.
        loader_init = """
if (location.protocol === "vantoro-app:") history.pushState(null, "", "/index.html?pushed");
"""
        with HostedOrigins() as hosted:
            hosted.set_script(page_script("""
              window.__still_the_game = true;
              const before = history.length;
              history.back();
              await new Promise((r) => setTimeout(r, 1500));
              history.go(-1);
              await new Promise((r) => setTimeout(r, 1500));
              await report({ before, href: location.href, same: window.__still_the_game === true });
            """))
            app = App(self.display, self.profile, extra_env=hosted.app_environment(), init_script=loader_init)
            self.addCleanup(app.stop)
            r = hosted.next_report(90)["report"]
            self.assertEqual(r, {"before": 2, "href": PRODUCTION, "same": True})
            # The entry behind holds the mark of the shell's first load, spent
            # since: it takes the window nowhere.
            back = re.compile(r"^navigation refused: vantoro-app://localhost/index\.html" + SHELL_MARK + " \\("
                              + re.escape(PAGE_STARTED) + "\\)$")
            self.assertTrue([l for l in app.lines if back.match(l)], app.lines)
            self.assertEqual(len(app.probes("load-finished vantoro-app:")), 1)


if __name__ == "__main__":
    unittest.main()
