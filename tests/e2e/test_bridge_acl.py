"""Page calls from real pages in the real webview, admitted or refused by the
permission table: the loader page, both hosted origins, lookalike origins, a
cross-origin frame inside the hosted page, forged calls and a wrong key."""

import json
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "harness"))

from app import App, HostTestCase  # noqa: E402
from hosted import HostedOrigins  # noqa: E402
from pages import page_script  # noqa: E402

PRODUCTION = "https://vantoro.app"
STAGING = "https://staging.vantoro.app"

# (command, args) called from every page.
CASES = [
    ["load_web_storage_migration", {}],
    ["clear_web_storage_migration", {}],
    ["save_web_storage_migration", {"payload": "{}"}],
    ["get_mouse_delta", {"ignored": True}],
    ["plugin:window|inner_size", {}],
    ["plugin:app|version", {}],
    ["plugin:window|set_title", {"title": "changed"}],
    ["plugin:log|log", {"level": 1, "message": "hi"}],
    ["plugin:sentry|event", {}],
    ["plugin:opener|open_path", {"path": "/"}],
    ["save_web_storage_migrations", {"payload": "{}"}],
    ["Get_Mouse_Delta", {}],
]
ALWAYS_REFUSED = {"plugin:window|set_title", "plugin:log|log", "plugin:sentry|event", "plugin:opener|open_path",
                  "save_web_storage_migrations", "Get_Mouse_Delta"}

# The pages the hosted script walks through, in order, after the loader hands
# over. (A plain-http page never becomes the window's document: the shell
# refuses it, see test_navigation_policy.)
STOPS = [
    PRODUCTION + "/",
    PRODUCTION + "/play/level/3?seed=7#camera",
    STAGING + "/",
    "https://vantoro.app:8443/",
    "https://sub.vantoro.app/",
    PRODUCTION + "/frame-host",
]

HOSTED_SCRIPT = page_script(f"""
const CASES = {json.dumps(CASES)};
const STOPS = {json.dumps(STOPS)};
const results = {{}};
for (const [cmd, args] of CASES) results[cmd] = await call(cmd, args);

if (location.host === "other.test") {{
  // A frame of another origin learns the invoke key the only way page script
  // can (by watching its own bridge's requests) and forges calls with it.
  let key = null;
  document.addEventListener("__dorvan_ipc_request__", (e) => {{ key = key || JSON.parse(e.detail).key; }});
  await call("plugin:app|name", {{}});
  const forged = {{}};
  const answers = new Map();
  document.addEventListener("__dorvan_ipc_response__", (e) => {{
    const m = JSON.parse(e.detail); answers.set(m.id, m);
  }});
  const send = (detail) => document.dispatchEvent(new CustomEvent("__dorvan_ipc_request__", {{ detail }}));
  send(JSON.stringify({{ id: 9001, cmd: "load_web_storage_migration", key, payload: {{}},
                         url: "vantoro-app://localhost/index.html", origin: "vantoro-app://localhost" }}));
  send("vantoro-app://localhost/index.html\\n" + JSON.stringify({{ id: 9002, cmd: "load_web_storage_migration", key, payload: {{}} }}));
  await new Promise((r) => setTimeout(r, 1500));
  forged.with_url_field = answers.get(9001) || null;
  forged.with_url_prefix = answers.get(9002) || null;
  await report({{ href: location.href, frame: true, key_seen: key !== null, results, forged }});
  return;
}}

let wrongKey = null;
if (location.href === STOPS[0]) {{
  const answers = [];
  document.addEventListener("__dorvan_ipc_response__", (e) => {{
    const m = JSON.parse(e.detail); if (m.id === 424242) answers.push(m);
  }});
  document.dispatchEvent(new CustomEvent("__dorvan_ipc_request__", {{ detail: JSON.stringify(
    {{ id: 424242, cmd: "clear_web_storage_migration", key: "not-the-key-0123456789", payload: {{}} }}) }}));
  await new Promise((r) => setTimeout(r, 1500));
  wrongKey = answers;
}}
await report({{ href: location.href, results, wrongKey }});

if (location.pathname === "/frame-host") {{
  const frame = document.createElement("iframe");
  frame.src = "https://other.test/inner";
  document.body.appendChild(frame);
  return;
}}
const at = STOPS.indexOf(location.href);
if (at >= 0 && at + 1 < STOPS.length) location.href = STOPS[at + 1];
""")

# The loader page runs the same table through the test hook's probe channel,
# while the hosted origin is held back so that the loader stays.
LOADER_INIT = """
if (location.protocol === "vantoro-app:") {
  const CASES = %s;
  (async () => {
    const results = {};
    for (const [cmd, args] of CASES) {
      try { results[cmd] = { ok: true, value: await window.__DORVAN_INTERNALS__.invoke(cmd, args) }; }
      catch (e) { results[cmd] = { ok: false, error: e }; }
    }
    window.webkit.messageHandlers.dorvanTestProbe.postMessage("local-results " + JSON.stringify(results));
  })();
}
""" % json.dumps(CASES)


def refused(cmd):
    return {"ok": False, "error": f"Command {cmd} not allowed by ACL"}


class BridgeAclTest(HostTestCase):
    tools = ("xdotool",)

    def assert_table(self, where, results, allowed):
        for cmd, _ in CASES:
            with self.subTest(page=where, command=cmd):
                got = results[cmd]
                if cmd in allowed:
                    self.assertTrue(got["ok"], f"{cmd} from {where}: {got}")
                else:
                    self.assertEqual(got, refused(cmd))

    def test_calls_from_every_kind_of_page(self):
        with HostedOrigins() as hosted:
            hosted.set_script(HOSTED_SCRIPT)
            hosted.hold.set()
            app = App(self.display, self.profile, extra_env=hosted.app_environment(), init_script=LOADER_INIT)
            self.addCleanup(app.stop)

            local = json.loads(app.wait_for(r"^probe: local-results (.*)$", 90).group(1))
            everything = {cmd for cmd, _ in CASES} - ALWAYS_REFUSED
            self.assert_table("loader", local, everything)
            self.assertEqual(local["get_mouse_delta"]["value"], {"dx": 0, "dy": 0})
            hosted.hold.clear()

            reports = {}
            while len(reports) < len(STOPS) + 1:
                r = hosted.next_report(90)["report"]
                self.assertNotIn("script_error", r)
                reports[r["href"]] = r

            hosted_allowed = everything - {"save_web_storage_migration"}
            for stop in (STOPS[0], STOPS[1], STOPS[2], STOPS[5]):
                self.assert_table(stop, reports[stop]["results"], hosted_allowed)
            for stop in (STOPS[3], STOPS[4]):
                self.assert_table(stop, reports[stop]["results"], set())

            frame = reports["https://other.test/inner"]
            self.assert_table("cross-origin frame", frame["results"], set())
            self.assertTrue(frame["key_seen"])
            self.assertEqual(frame["forged"]["with_url_field"]["error"],
                             "Command load_web_storage_migration not allowed by ACL")
            self.assertIsNone(frame["forged"]["with_url_prefix"])

            # A wrong invoke key: no answer at all, and one line on stderr
            # that names neither key.
            self.assertEqual(reports[STOPS[0]]["wrongKey"], [])
            mismatch = [l for l in app.lines if "invoke key" in l]
            self.assertEqual(len(mismatch), 1, app.lines)
            self.assertNotIn("not-the-key", mismatch[0])

    def test_events_reach_listeners_until_they_unlisten(self):
        with HostedOrigins() as hosted:
            hosted.set_script(page_script("""
              const got = [];
              const stop = await bridge.listen("game/score", (e) => got.push(e.payload));
              await bridge.emit("game/score", { points: 3 });
              await bridge.emitTo("main", "game/score", { points: 4 });
              await bridge.emitTo("elsewhere", "game/score", { points: -1 });
              await new Promise((r) => setTimeout(r, 500));
              const bad = await call("plugin:event|listen", { event: "bad name!", handler: 1 });
              await stop();
              await bridge.emit("game/score", { points: 5 });
              await new Promise((r) => setTimeout(r, 500));
              // A lone surrogate in a string argument is no reason to go unanswered.
              const lone = await call("plugin:path|basename", { path: "/a/b\\ud800.txt" });
              await report({ got, bad, lone });
            """))
            app = App(self.display, self.profile, extra_env=hosted.app_environment())
            self.addCleanup(app.stop)
            r = hosted.next_report(90)["report"]
            self.assertEqual(r["got"], [{"points": 3}, {"points": 4}])
            self.assertEqual(r["lone"], {"ok": True, "value": "b\ufffd.txt"})
            self.assertEqual(r["bad"], {"ok": False, "error": "Event name must include only alphanumeric characters, "
                                                             "`-`, `/`, `:` and `_`."})


if __name__ == "__main__":
    unittest.main()
