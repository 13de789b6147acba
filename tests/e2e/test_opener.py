"""External links and process control from the hosted page in the real
application: clicked links reach the opener (a recording program stands in
for xdg-open), revealing files, exit with a code, and restart."""

import json
import os
import pathlib
import signal
import sys
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "harness"))

from app import App, HostTestCase, group_members, stray_processes  # noqa: E402
from hosted import HostedOrigins  # noqa: E402
from pages import page_script  # noqa: E402

# Full-width blocks, one above the other; the page reports every click that
# reaches its own listener (registered after the opener's) and whether the
# default action was already prevented.
LINKS_SCRIPT = page_script("""
document.body.innerHTML = "";
document.body.style.margin = "0";
const block = "display:block;height:70px;margin:0;font:30px sans-serif;";
const add = (name, href, target) => {
  const el = document.createElement(href === null ? "div" : "a");
  el.dataset.name = name;
  if (href !== null) el.href = href;
  if (target) el.target = target;
  el.textContent = name;
  el.style.cssText = block;
  document.body.appendChild(el);
  return el;
};
add("calibrate", null, null);
add("blank", "https://example.org/blank?q=1", "_blank");
add("plain", "https://example.org/plain", null);
add("ftp", "ftp://example.org/file", "_blank");
add("script", "javascript:document.title='ran'", "_blank");
add("mail", "mailto:support@vantoro.app", "_blank");
// An anchor inside a shadow root: found through the composed path.
const host = add("shadow-host", null, null);
const inner = document.createElement("a");
inner.href = "https://example.org/shadow";
inner.target = "_blank";
inner.textContent = "shadow";
inner.style.cssText = "display:block;height:100%;";
host.attachShadow({ mode: "open" }).appendChild(inner);
add("nav", "/next", null);

window.addEventListener("click", (e) => {
  const el = e.composedPath().find((n) => n.dataset && n.dataset.name);
  report({ step: "click", name: el ? el.dataset.name : null, prevented: e.defaultPrevented, meta: e.metaKey,
           shift: e.shiftKey, x: e.clientX, y: e.clientY });
});
const rects = {};
for (const el of document.querySelectorAll("[data-name]")) {
  const r = el.getBoundingClientRect();
  rects[el.dataset.name] = [r.left + r.width / 2, r.top + r.height / 2];
}
await report({ step: "ready", href: location.href, rects });
// WebKitGTK under Xvfb reports no Meta state for pointer events, so the
// Meta click is dispatched by the page itself, as a click the page makes.
await waitFor("meta-click");
document.querySelector("[data-name=blank]").dispatchEvent(
  new MouseEvent("click", { bubbles: true, cancelable: true, composed: true, button: 0, metaKey: true }));
""")


class OpenerTestCase(HostTestCase):
    tools = ("xdotool",)

    def setUp(self):
        super().setUp()
        self.opener_log = self.profile.home / "opener.log"
        self.opener = self.profile.home / "recording-opener"
        self.opener.write_text("#!/bin/sh\nIFS='\t'\nprintf '%s\\n' \"$*\" >> '" + str(self.opener_log) + "'\n")
        self.opener.chmod(0o755)

    def opened(self) -> list[str]:
        return self.opener_log.read_text().splitlines() if self.opener_log.exists() else []

    def start(self, hosted, script, args=()):
        hosted.set_script(script)
        env = dict(hosted.app_environment(), DORVAN_TEST_OPENER=str(self.opener))
        app = App(self.display, self.profile, extra_env=env, args=args)
        self.addCleanup(app.stop)
        return app


class LinkClickTest(OpenerTestCase):
    def click(self, hosted, window, at, keys=()):
        for key in keys:
            self.display.run("xdotool", "keydown", key)
        try:
            self.display.run("xdotool", "mousemove", "--window", window, str(int(at[0])), str(int(at[1])),
                             "click", "1")
        finally:
            for key in reversed(keys):
                self.display.run("xdotool", "keyup", key)

    def test_clicked_links_leave_the_window_only_as_the_rules_say(self):
        with HostedOrigins() as hosted:
            app = self.start(hosted, LINKS_SCRIPT)
            ready = hosted.next_report(90)["report"]
            self.assertEqual(ready["step"], "ready", ready)
            window = app.window()
            rects = ready["rects"]

            # Where the page's viewport sits in the window.
            cx, cy = rects["calibrate"]
            self.click(hosted, window, (cx, cy))
            seen = hosted.next_report(30)["report"]
            self.assertEqual(seen["name"], "calibrate", seen)
            dx, dy = cx - seen["x"], cy - seen["y"]

            def click(name, keys=()):
                x, y = rects[name]
                self.click(hosted, window, (x + dx, y + dy), keys)
                got = hosted.next_report(30)["report"]
                self.assertEqual(got["name"], name, got)
                return got

            # target=_blank to https: taken over, the window stays.
            self.assertTrue(click("blank")["prevented"])
            self.assertTrue(click("shadow-host")["prevented"])
            self.assertTrue(click("mail")["prevented"])
            # The same anchor with Meta held: left to the page.
            hosted.signal("meta-click")
            meta = hosted.next_report(30)["report"]
            self.assertEqual(meta["name"], "blank", meta)
            self.assertTrue(meta["meta"], meta)
            self.assertFalse(meta["shift"], meta)
            self.assertFalse(meta["prevented"])
            # A plain anchor with Shift: opened outside.
            shifted = click("plain", ("shift",))
            self.assertTrue(shifted["shift"])
            self.assertTrue(shifted["prevented"])
            # Schemes outside the four never reach the opener.
            self.assertFalse(click("ftp")["prevented"])
            self.assertFalse(click("script")["prevented"])

            time.sleep(1.0)
            self.assertEqual(self.opened(), ["https://example.org/blank?q=1", "https://example.org/shadow",
                                             "mailto:support@vantoro.app", "https://example.org/plain"])
            # None of it navigated the window: the only page load is the first.
            loads = [p for p in app.probes("load-finished") if "vantoro.app" in p]
            self.assertEqual(loads, ["load-finished https://vantoro.app/"], app.lines[-20:])

            # Without a modifier a plain anchor navigates as usual.
            x, y = rects["nav"]
            self.click(hosted, window, (x + dx, y + dy))
            app.wait_for(r"^probe: load-finished https://vantoro\.app/next$", 30)
            self.assertEqual(len(self.opened()), 4)


class RevealTest(OpenerTestCase):
    def test_reveal_shows_nothing_when_one_path_is_missing(self):
        present = self.profile.home / "castle.json"
        present.write_text("{}")
        script = page_script(f"""
            const one = await call("plugin:opener|reveal_item_in_dir",
                                   {{ paths: [{json.dumps(str(present))}, {json.dumps(str(self.profile.home / "gone.json"))}] }});
            await new Promise((r) => setTimeout(r, 500));
            const both = await call("plugin:opener|reveal_item_in_dir", {{ paths: [{json.dumps(str(present))}] }});
            const denied = await call("plugin:opener|open_url", {{ url: "file:///etc/passwd" }});
            const program = await call("plugin:opener|open_url", {{ url: "https://example.org/", with: "sh" }});
            await report({{ one, both, denied, program }});
        """)
        with HostedOrigins() as hosted:
            self.start(hosted, script)
            r = hosted.next_report(90)["report"]
            self.assertEqual(r["one"], {"ok": False, "error": "No such file or directory (os error 2)"})
            # With no file manager on a session bus, the folder is opened.
            self.assertEqual(r["both"], {"ok": True, "value": None})
            self.assertEqual(r["denied"], {"ok": False, "error": "Not allowed to open url file:///etc/passwd"})
            self.assertEqual(r["program"], {"ok": False, "error": "Not allowed to open url https://example.org/ with sh"})
            time.sleep(0.5)
            self.assertEqual(self.opened(), [str(self.profile.home)])


class OpenerFailureTest(OpenerTestCase):
    def test_an_opener_that_cannot_start_is_answered_in_the_systems_words(self):
        self.opener = self.profile.home / "bin" / "opener"  # not there yet
        with HostedOrigins() as hosted:
            self.start(hosted, page_script("""
                const missing = await call("plugin:opener|open_url", { url: "https://example.org/a" });
                await report({ missing });
                await waitFor("not-executable");
                const denied = await call("plugin:opener|open_url", { url: "https://example.org/b" });
                await report({ denied });
            """))
            self.assertEqual(hosted.next_report(90)["report"],
                             {"missing": {"ok": False, "error": "No such file or directory (os error 2)"}})
            self.opener.parent.mkdir()
            self.opener.write_text("#!/bin/sh\nexit 0\n")
            self.opener.chmod(0o644)
            hosted.signal("not-executable")
            self.assertEqual(hosted.next_report(30)["report"],
                             {"denied": {"ok": False, "error": "Permission denied (os error 13)"}})


class ProcessControlTest(OpenerTestCase):
    def test_exit_ends_the_process_with_the_code(self):
        with HostedOrigins() as hosted:
            app = self.start(hosted, page_script("""
                // 256 would end the process as a success: refused, the process runs on.
                const refused = await call("plugin:process|exit", { code: 256 });
                await report({ step: "exiting", refused });
                await call("plugin:process|exit", { code: 3 });
            """))
            self.assertEqual(hosted.next_report(90)["report"], {"step": "exiting", "refused": {
                "ok": False, "error": "invalid args `code` for command `exit`: invalid value: integer `256`, "
                                      "expected an exit status from 0 to 255"}})
            self.assertEqual(app.proc.wait(30), 3)
            # Its webview's processes ended before it did (and with them their
            # ends of our pipe).
            self.assertEqual(stray_processes(app.proc.pid), [])
            self.assertEqual(app.wait_exit(5), 3)

    def test_restart_forgets_the_links_and_keeps_the_other_arguments(self):
        # Both processes listen for links and read the current ones; a link
        # that started the first (a one-time sign-in code) must not reach the
        # second.
        links = """
            await bridge.listen("deep-link://new-url", (e) => report({ step: "event", payload: e.payload }));
            const current = await call("plugin:deep-link|get_current", {});
        """
        with HostedOrigins() as hosted:
            app = self.start(hosted, page_script(links + """
                await report({ step: "first", current });
                await waitFor("restart");
                await call("plugin:process|restart", {});
            """), args=("--kept-argument", "vantoro://callback?code=1", "second one"))
            self.addCleanup(self.end_group, app.proc.pid)
            first = hosted.next_report(90)["report"]
            self.assertEqual(first, {"step": "first", "current": {"ok": True, "value": ["vantoro://callback?code=1"]}})
            hosted.set_script(page_script(links + """
                await report({ step: "second", current });
                await waitFor("done");
                await report({ step: "done" });
            """))
            hosted.signal("restart")
            self.assertEqual(app.proc.wait(30), 0)
            # Nothing of the first process runs on beside the second.
            self.assertEqual(stray_processes(app.proc.pid), [])
            second = hosted.next_report(90)["report"]
            self.assertEqual(second, {"step": "second", "current": {"ok": True, "value": None}})
            hosted.signal("done")
            self.assertEqual(hosted.next_report(30)["report"], {"step": "done"})  # no event came before it

            binary = os.path.realpath(os.environ["DORVAN_APP"])
            running = [cmd for cmd in self.group_commands(app.proc.pid)
                       if cmd[0] == binary and not any(a.startswith("--crash-reporter-server") for a in cmd)]
            self.assertEqual(running, [[binary, "--kept-argument", "second one"]])
            # The renderer the first process chose for itself (no GPU here) is
            # not passed on: the new process starts with the player's environment.
            started_with = [self.environment_of(pid) for pid in self.group_pids(app.proc.pid, binary)]
            self.assertTrue(started_with)
            for env in started_with:
                self.assertNotIn("GSK_RENDERER", env)
                self.assertEqual(env.get("DORVAN_TEST_OPENER"), str(self.opener))  # from outside: kept

    @staticmethod
    def group_pids(group: int, binary: str) -> list[int]:
        pids = []
        for entry in pathlib.Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                argv = (entry / "cmdline").read_bytes().split(b"\0")
                if os.getpgid(int(entry.name)) == group and os.path.realpath(entry / "exe") == binary \
                        and not any(a.startswith(b"--crash-reporter-server") for a in argv):
                    pids.append(int(entry.name))
            except (OSError, ProcessLookupError):
                continue
        return pids

    @staticmethod
    def environment_of(pid: int) -> dict[str, str]:
        raw = pathlib.Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
        return dict(e.decode(errors="replace").split("=", 1) for e in raw if b"=" in e)

    @staticmethod
    def group_commands(group: int) -> list[list[str]]:
        out = []
        for entry in group_members(group):
            try:
                argv = (entry / "cmdline").read_bytes().split(b"\0")[:-1]
                exe = os.path.realpath(entry / "exe")
            except (OSError, ProcessLookupError):
                continue
            if argv:
                out.append([exe] + [a.decode() for a in argv[1:]])
        return out

    @staticmethod
    def end_group(group: int) -> None:
        try:
            os.killpg(group, signal.SIGTERM)
        except ProcessLookupError:
            pass


if __name__ == "__main__":
    unittest.main()
