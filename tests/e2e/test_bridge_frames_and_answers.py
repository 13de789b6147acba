"""Attacks on the page bridge from real pages in the real webview: pages that
embed the loader, sandboxed frames at a hosted URL, and calls that a careless
bridge would leave unanswered. (Sending the window to the loader, on its own
origin or another port, is refused: see test_navigation_policy.)"""

import json
import pathlib
import sys
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "harness"))

from app import App, HostTestCase  # noqa: E402
from hosted import HostedOrigins  # noqa: E402
from pages import page_script  # noqa: E402

PRODUCTION = "https://vantoro.app"
LOADER = "vantoro-app://localhost/"
SEED = '{"dorvan-history":"the player\'s own"}'

# Helpers the scripts below share: a call that gives up after a while, and the
# invoke key as page script sees it (the bridge's own request events).
HELPERS = r"""
function settle(p, ms = 5000) {
  return Promise.race([p, new Promise((r) => setTimeout(() => r({ timeout: true }), ms))]);
}
function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }
async function learnKey() {
  let key = null;
  const grab = (e) => { if (typeof e.detail === "string") key = key || JSON.parse(e.detail).key; };
  document.addEventListener("__dorvan_ipc_request__", grab);
  await call("plugin:app|name", {});
  document.removeEventListener("__dorvan_ipc_request__", grab);
  return key;
}
// Sends a hand-made request and counts the answers that carry its id.
async function forge(detail, id) {
  let answers = 0;
  const count = (e) => { try { if (JSON.parse(e.detail).id === id) answers++; } catch {} };
  document.addEventListener("__dorvan_ipc_response__", count);
  document.dispatchEvent(new CustomEvent("__dorvan_ipc_request__", { detail, cancelable: true }));
  await sleep(1500);
  document.removeEventListener("__dorvan_ipc_response__", count);
  return answers;
}
"""


def refused(cmd):
    return {"ok": False, "error": f"Command {cmd} not allowed by ACL"}


class BridgeFramesAndAnswersTest(HostTestCase):

    def start(self, hosted, script):
        hosted.set_script(page_script(HELPERS + script))
        app = App(self.display, self.profile, extra_env=hosted.app_environment())
        self.addCleanup(app.stop)
        return app

    def test_pages_that_embed_the_loader_cannot_use_it(self):
        script = r"""
        // A no-cors fetch would get an opaque answer; the host refuses it.
        const probe = () => settle(fetch("vantoro-app://localhost/", { mode: "no-cors" }).then(() => "loaded", () => "refused"));
        const embed = (src) => {
          const f = document.createElement("iframe");
          f.src = src;
          document.body.appendChild(f);
        };
        if (location.host === "other.test") {
          embed("vantoro-app://localhost/");
          await report({ who: "third-party", loads: await probe() });
          return;
        }
        if (window.top !== window) return;
        await waitFor("seeded");
        embed("vantoro-app://localhost/");
        embed("https://other.test/embeds-loader");
        const loads = await probe();
        await sleep(4000);
        await report({ who: "hosted", loads });
        """
        with HostedOrigins() as hosted:
            app = self.start(hosted, script)
            app.wait_for(r"^probe: load-finished https://vantoro\.app/$", 90)
            self.profile.migration_file.write_text(SEED)
            hosted.signal("seeded")
            reports = {}
            while len(reports) < 2:
                r = hosted.next_report(60)["report"]
                self.assertNotIn("script_error", r)
                reports[r["who"]] = r
            self.assertEqual(self.profile.migration_file.read_text(), SEED)
            for who in ("hosted", "third-party"):
                self.assertEqual(reports[who]["loads"], "refused", who)
            # The window itself stayed where it was.
            self.assertEqual(app.probes("load-finished")[-1], "load-finished " + PRODUCTION + "/")

    def test_a_sandboxed_frame_gets_nothing_at_a_hosted_url(self):
        cases = [["load_web_storage_migration", {}], ["clear_web_storage_migration", {}],
                 ["get_mouse_delta", {}], ["plugin:window|inner_size", {}], ["plugin:app|version", {}],
                 ["plugin:event|listen", {"event": "x", "target": {"kind": "Any"}, "handler": 1}]]
        script = r"""
        const CASES = %s;
        const run = async () => {
          const results = {};
          for (const [cmd, args] of CASES) results[cmd] = await settle(call(cmd, args));
          return results;
        };
        if (window.top !== window) {
          parent.postMessage({ origin: self.origin, href: location.href, results: await run() }, "*");
          return;
        }
        const got = {};
        window.addEventListener("message", (e) => { got[e.data.origin === "null" ? "sandboxed" : "same"] = e.data; });
        for (const [path, sandbox] of [["/sandboxed", "allow-scripts"], ["/same-origin", "allow-scripts allow-same-origin"]]) {
          const f = document.createElement("iframe");
          f.sandbox = sandbox;
          f.src = path;
          document.body.appendChild(f);
        }
        for (let i = 0; i < 100 && Object.keys(got).length < 2; i++) await sleep(100);
        await report(got);
        """ % json.dumps(cases)
        with HostedOrigins() as hosted:
            self.start(hosted, script)
            got = hosted.next_report(90)["report"]
            self.assertNotIn("script_error", got)
            self.assertEqual(got["sandboxed"]["href"], PRODUCTION + "/sandboxed")
            self.assertEqual(got["same"]["href"], PRODUCTION + "/same-origin")
            for cmd, _ in cases:
                with self.subTest(command=cmd):
                    self.assertEqual(got["sandboxed"]["results"][cmd], refused(cmd))
                    self.assertTrue(got["same"]["results"][cmd]["ok"], got["same"]["results"][cmd])

    def test_a_frame_cannot_pose_as_another_through_its_bridge(self):
        # A third-party frame finds no native entry of its own or of the top
        # document, and keeps its same-origin child's bridge while it sends
        # that child to the game's origin: the kept bridge must not speak for
        # the game's page that now lives in the child (an event emitted
        # through it would reach the game's listeners).
        script = r"""
        if (location.pathname === "/victim" || location.pathname === "/child") return;
        const emit = (via, from) => via("plugin:event|emit", { event: "posed", payload: from });
        if (location.host === "other.test") {
          const out = { who: "third-party" };
          const answered = (p) => settle(p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error })), 3000);
          out.own_entry = typeof window.__dorvan_post__;
          try { out.top_entry = typeof top.__dorvan_post__; } catch { out.top_entry = "denied"; }
          out.own_call = await settle(call("plugin:event|emit", { event: "posed", payload: "own" }));
          const child = document.createElement("iframe");
          const loaded = () => new Promise((r) => child.addEventListener("load", r, { once: true }));
          let load = loaded();
          child.src = "/child";
          document.body.appendChild(child);
          await load;
          out.child_entry = typeof child.contentWindow.__dorvan_post__;
          const kept = child.contentWindow.__DORVAN_INTERNALS__.invoke;
          out.kept_before = await answered(emit(kept, "kept before"));
          load = loaded();
          child.src = "https://vantoro.app/victim";
          out.victim_loaded = !(await settle(load, 10000)).timeout;
          await sleep(500);
          out.kept_after = await answered(emit(kept, "kept after"));
          // A frame whose first document no bridge script has run in yet: its
          // native entry, taken from outside and used after the frame went to
          // the game's origin, sends nothing.
          let key = null;
          document.addEventListener("__dorvan_ipc_request__", (e) => { key = key || JSON.parse(e.detail).key; });
          await call("plugin:app|name", {});
          const blank = document.createElement("iframe");
          document.body.appendChild(blank);
          const entry = blank.contentWindow.__dorvan_post__;
          out.blank_entry = typeof entry;
          if (typeof entry === "function") {
            const gone = new Promise((r) => blank.addEventListener("load", r, { once: true }));
            blank.src = "https://vantoro.app/victim";
            await settle(gone, 10000);
            await sleep(500);
            const text = JSON.stringify({ id: 77, cmd: "plugin:event|emit", key, payload: { event: "posed", payload: "blank" } });
            out.blank_sent = entry(text, () => {});
            await sleep(1000);
          }
          top.postMessage("done", "*");
          await report(out);
          return;
        }
        if (window.top !== window) return;
        const heard = [];
        await bridge.listen("posed", (e) => heard.push(e.payload));
        // The game's own page may emit: the listener works.
        await emit(bridge.invoke, "game");
        const done = new Promise((r) => window.addEventListener("message", r, { once: true }));
        const f = document.createElement("iframe");
        f.src = "https://other.test/attacker";
        document.body.appendChild(f);
        await settle(done, 30000);
        await sleep(2000);
        await report({ who: "game", heard });
        """
        with HostedOrigins() as hosted:
            self.start(hosted, script)
            reports = {}
            while len(reports) < 2:
                r = hosted.next_report(90)["report"]
                self.assertNotIn("script_error", r)
                reports[r["who"]] = r
            out = reports["third-party"]
            self.assertEqual(out["own_entry"], "undefined")
            self.assertIn(out["top_entry"], ("denied", "undefined"))
            self.assertEqual(out["child_entry"], "undefined")
            self.assertEqual(out["blank_entry"], "undefined")
            self.assertEqual(out["own_call"], refused("plugin:event|emit"))
            self.assertEqual(out["kept_before"], refused("plugin:event|emit"))
            self.assertTrue(out["victim_loaded"])
            self.assertNotEqual(out["kept_after"].get("ok"), True, out["kept_after"])
            self.assertEqual(reports["game"]["heard"], ["game"])

    def test_every_call_with_an_id_is_answered_once(self):
        script = r"""
        const key = await learnKey();
        const out = {};
        const nest = (levels) => { let v = 0; for (let i = 0; i < levels; i++) v = [v]; return { deep: v }; };
        for (const levels of [509, 511, 600]) {
          for (const cmd of ["plugin:app|version", "save_web_storage_migration"])
            out[cmd + " " + levels] = await settle(call(cmd, nest(levels)));
        }
        // Large strings go after the call's JSON text, as they are; awkward
        // member names must not lose the call, nor characters the text.
        const big = "x".repeat(70000);
        out.lone_name = await settle(call("plugin:path|basename", { path: "/a/b.txt", ["\ud800n"]: big }));
        out.nul_name = await settle(call("plugin:path|basename", { path: "/a/b.txt", ["a\u0000b"]: big }));
        out.raw_pairs = await settle(call("plugin:path|basename",
          { lines: "\n".repeat(1500), path: "/s/" + "\u00e9\ud83d\ude00\n".repeat(700) + "z", tail: "\ud83d".repeat(1100) }));
        out.raw_lone = await settle(call("plugin:path|basename", { path: "/s/" + "x".repeat(2000) + "\ud800" }));
        // Raw strings that do not match their list are refused, and answered.
        const header = (raw) => JSON.stringify({ id: 7001, cmd: "plugin:app|version", key, payload: {}, raw });
        out.forged_short = await forge(header([["a", 5]]) + "\nabc", 7001);
        out.forged_split_pair = await forge(header([["a", 1], ["b", 1]]).replace("7001", "7002") + "\n\ud83d\ude00", 7002);
        // Only text crosses to the native side.
        out.forged_object = await forge({ id: 7005, cmd: "plugin:app|version", key, payload: {} }, 7005);
        out.forged_deep = await forge(JSON.stringify({ id: 7003, cmd: "plugin:app|version", key, payload: nest(600) }), 7003);
        out.forged_no_key = await forge(JSON.stringify({ id: 7004, cmd: "plugin:app|version", payload: { a: big } }), 7004);
        // The bridge goes on working after the page rewrites its document.
        document.open();
        document.write("<p>rewritten</p>");
        document.close();
        out.after_open = await settle(call("plugin:app|version", {}));
        await sleep(100);
        out.after_open_later = await settle(call("plugin:path|basename", { path: "/c/d.txt" }));
        // A listener of the page's own makes a call while a request is being
        // dispatched; then a call with a raw string and one without in a row.
        let nested = null;
        const onRequest = () => {
          document.removeEventListener("__dorvan_ipc_request__", onRequest);
          nested = call("plugin:path|basename", { path: "/n/e.txt" });
        };
        document.addEventListener("__dorvan_ipc_request__", onRequest);
        out.outer = await settle(call("plugin:path|basename", { path: "/o/u.txt" }));
        out.nested = await settle(nested);
        out.raw = await settle(call("plugin:path|basename", { path: "/s/" + "t".repeat(2000) }));
        out.after_raw = await settle(call("plugin:path|basename", { path: "/a/s.txt" }));
        await report(out);
        """
        with HostedOrigins() as hosted:
            app = self.start(hosted, script)
            out = hosted.next_report(90)["report"]
            self.assertNotIn("script_error", out)
            deep_refusal = {"ok": False, "error": "the call's arguments nest deeper than 511 levels"}
            self.assertTrue(out["plugin:app|version 509"]["ok"], out["plugin:app|version 509"])
            self.assertEqual(out["save_web_storage_migration 509"], refused("save_web_storage_migration"))
            for levels in (511, 600):
                for cmd in ("plugin:app|version", "save_web_storage_migration"):
                    self.assertEqual(out[f"{cmd} {levels}"], deep_refusal, f"{cmd} {levels}")
            self.assertEqual(out["lone_name"], {"ok": True, "value": "b.txt"})
            self.assertEqual(out["nul_name"], {"ok": True, "value": "b.txt"})
            self.assertEqual(out["raw_pairs"], {"ok": True, "value": "\u00e9\U0001F600\n" * 700 + "z"})
            self.assertEqual(out["raw_lone"], {"ok": True, "value": "x" * 2000 + "\ufffd"})
            self.assertEqual(out["forged_short"], 1)
            self.assertEqual(out["forged_split_pair"], 1)
            self.assertEqual(out["forged_object"], 0)
            self.assertEqual(out["forged_deep"], 1)
            # Without a key the call is dropped as any call with a wrong key is.
            self.assertEqual(out["forged_no_key"], 0)
            self.assertTrue(out["after_open"]["ok"], out["after_open"])
            self.assertEqual(out["after_open_later"], {"ok": True, "value": "d.txt"})
            self.assertEqual(out["outer"], {"ok": True, "value": "u.txt"})
            self.assertEqual(out["nested"], {"ok": True, "value": "e.txt"})
            self.assertEqual(out["raw"], {"ok": True, "value": "t" * 2000})
            self.assertEqual(out["after_raw"], {"ok": True, "value": "s.txt"})
            self.assertEqual(len([l for l in app.lines if "invoke key" in l]), 1, app.lines)


if __name__ == "__main__":
    unittest.main()
