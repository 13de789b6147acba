"""Links of the vantoro scheme through the real desktop machinery: the
release archive is unpacked and installed with its install.sh into a
temporary HOME, xdg-open starts the application (or hands the link to the
running one over a private session bus), and the hosted page hears the links
as events and reads them with get_current."""

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tarfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "harness"))

from app import App, HostTestCase  # noqa: E402
from hosted import HostedOrigins  # noqa: E402
from pages import page_script  # noqa: E402
from release_archive import ReleaseArchive  # noqa: E402
from session_bus import NameOwner, SessionBus, start_gvfs  # noqa: E402

BUNDLE = "dorvan-builder-6.1.4-linux-"
APP_ID = "com.dazadozari.dorvanbuilder"

# Links as desktops and scripts pass them, and what the page gets: each as
# the URL parser reads it (Node's URL agrees), in order. Surrounding spaces
# are not part of a URL, a query stays a query, a trailing slash and an
# opaque path stay, bytes that are not UTF-8 read as U+FFFD, and the valid
# links beside that one arrive too.
GIVEN = [" vantoro://space/1 ", "vantoro://callback?code=1&state=x/y", b"vantoro://bad/\xff\xfe",
         "vantoro://auth/done/", "vantoro:opaque"]
SERIALISED = ["vantoro://space/1", "vantoro://callback?code=1&state=x/y", "vantoro://bad/%EF%BF%BD%EF%BF%BD",
              "vantoro://auth/done/", "vantoro:opaque"]

LISTENING = page_script("""
await bridge.listen("deep-link://new-url", async (e) => {
  const current = await call("plugin:deep-link|get_current", {});
  await report({ step: "event", payload: e.payload, current });
});
const current = await call("plugin:deep-link|get_current", {});
const register = await call("plugin:deep-link|register", { protocol: "vantoro" });
const authenticate = await call("plugin:web-auth|authenticate",
                                { payload: { url: "https://id.example/auth", callbackScheme: "vantoro" } });
const incomplete = await call("plugin:web-auth|authenticate", { payload: { url: "https://id.example/auth" } });
await report({ step: "loaded", current, register, authenticate, incomplete });
""")


class DeepLinkTest(HostTestCase):
    tools = ("xdotool", "xdg-open", "xdg-mime", "xdg-desktop-menu", "xdg-icon-resource", "dbus-run-session", "cpack")
    # The bundle goes to ~/Applications and the menu entry's link into the
    # XDG data home: what the entry names depends on whether those paths need
    # quoting, and these tests choose that shape themselves.
    plain_home = True
    archive: pathlib.Path

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls._release = ReleaseArchive(BUNDLE)
        cls.archive = cls._release.path

    @classmethod
    def tearDownClass(cls):
        cls._release.cleanup()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.bus = SessionBus()
        self.addCleanup(self.bus.stop)
        apps = self.profile.home / "Applications"
        apps.mkdir()
        with tarfile.open(self.archive) as archive:
            tops = {name.split("/")[0] for name in archive.getnames()}
            self.assertEqual(len(tops), 1, tops)  # one top-level folder
            archive.extractall(apps)
        self.bundle = apps / tops.pop()
        self.tool_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.profile.home),
                         **self.display.env(), "DBUS_SESSION_BUS_ADDRESS": self.bus.address}
        subprocess.run([str(self.bundle / "install.sh")], env=self.tool_env, check=True, capture_output=True,
                       timeout=60)

    def start(self, hosted, program, *args):
        env = dict(hosted.app_environment(), DBUS_SESSION_BUS_ADDRESS=self.bus.address)
        app = App(self.display, self.profile, extra_env=env, binary=program, args=args)
        self.addCleanup(app.stop)
        return app

    def run_tool(self, hosted, *cmd):
        return subprocess.run(list(cmd), env=self.tool_environment(hosted), capture_output=True, text=True,
                              timeout=60)

    def tool_environment(self, hosted) -> dict[str, str]:
        return dict(self.tool_env, **hosted.app_environment(), GDK_BACKEND="x11", NO_AT_BRIDGE="1", GTK_A11Y="none")

    def windows(self) -> list[str]:
        return self.display.run("xdotool", "search", "--name", "^Vantoro$", check=False).split()

    def test_a_link_starts_the_application_and_later_links_reach_the_running_one(self):
        with HostedOrigins() as hosted:
            hosted.set_script(LISTENING)
            self.start(hosted, "xdg-open", "vantoro://callback?code=1")
            loaded = hosted.next_report(90)["report"]
            self.assertEqual(loaded["step"], "loaded", loaded)
            self.assertEqual(loaded["current"], {"ok": True, "value": ["vantoro://callback?code=1"]})

            # Shell syntax in a link stays data all the way to the page.
            link = "vantoro://second?x=1&cmd=$(touch${IFS}pwned)`touch${IFS}pwned`"
            second = self.run_tool(hosted, "xdg-open", link)
            self.assertEqual(second.returncode, 0, second.stderr)
            event = hosted.next_report(30)["report"]
            self.assertEqual(event, {"step": "event", "payload": [link], "current": {"ok": True, "value": [link]}})
            self.assertEqual(list(self.profile.home.rglob("pwned")), [])

            # Two links in one start: one event with both, in order, and they
            # replace the list.
            both = self.run_tool(hosted, str(self.bundle / "dorvan-builder"), "VANTORO://b/1", "vantoro://a/2")
            self.assertEqual(both.returncode, 0, both.stderr)
            self.assertNotIn("CRITICAL", both.stderr)
            event = hosted.next_report(30)["report"]
            self.assertEqual(event["payload"], ["vantoro://b/1", "vantoro://a/2"])
            self.assertEqual(event["current"], {"ok": True, "value": ["vantoro://b/1", "vantoro://a/2"]})
            self.assertEqual(len(self.windows()), 1)

            # A later start hands over before it loads the application: the
            # executable alone, without the module beside it, delivers a link
            # and, without one, brings the running window forward.
            lone = self.profile.home / "lone"
            lone.mkdir()
            shutil.copy2(self.bundle / "dorvan-builder", lone / "dorvan-builder")
            handed = self.run_tool(hosted, str(lone / "dorvan-builder"), "vantoro://lone")
            self.assertEqual((handed.returncode, handed.stderr), (0, ""))
            self.assertEqual(hosted.next_report(30)["report"]["payload"], ["vantoro://lone"])
            activated = self.run_tool(hosted, str(lone / "dorvan-builder"), "--not-a-link")
            self.assertEqual((activated.returncode, activated.stderr), (0, ""))
            self.assertEqual(len(self.windows()), 1)
            with self.assertRaises(Exception):
                hosted.next_report(2)  # exactly one event per delivery

    def test_without_a_link_nothing_is_current_and_the_unsupported_commands_say_so(self):
        with HostedOrigins() as hosted:
            hosted.set_script(LISTENING)
            self.start(hosted, str(self.bundle / "dorvan-builder"))
            loaded = hosted.next_report(90)["report"]
            self.assertEqual(loaded["current"], {"ok": True, "value": None})
            # The hosted page is granted get_current only.
            self.assertEqual(loaded["register"],
                             {"ok": False, "error": "Command plugin:deep-link|register not allowed by ACL"})
            self.assertEqual(loaded["authenticate"],
                             {"ok": False, "error": "This platform is not supported by this library"})
            self.assertEqual(loaded["incomplete"], {
                "ok": False,
                "error": "invalid args `payload` for command `authenticate`: missing field `callbackScheme`"})

    def test_a_restart_becomes_the_running_instance_and_takes_later_links(self):
        with HostedOrigins() as hosted:
            hosted.set_script(page_script("""
                await report({ step: "first" });
                await waitFor("restart");
                await call("plugin:process|restart", {});
            """))
            app = self.start(hosted, str(self.bundle / "dorvan-builder"))
            self.addCleanup(self.end_group, app.proc.pid)
            self.assertEqual(hosted.next_report(90)["report"]["step"], "first")
            hosted.set_script(LISTENING)
            hosted.signal("restart")
            self.assertEqual(app.proc.wait(30), 0)
            # The new process did not hand over to the one that was ending: it
            # loads the page itself and answers links from now on.
            loaded = hosted.next_report(90)["report"]
            self.assertEqual(loaded["step"], "loaded", loaded)
            self.assertEqual(loaded["current"], {"ok": True, "value": None})
            link = self.run_tool(hosted, "xdg-open", "vantoro://after-restart")
            self.assertEqual(link.returncode, 0, link.stderr)
            self.assertEqual(hosted.next_report(30)["report"]["payload"], ["vantoro://after-restart"])

    @staticmethod
    def end_group(group: int) -> None:
        try:
            os.killpg(group, 15)
        except ProcessLookupError:
            pass

    def links_arrive_as_the_parser_reads_them(self):
        with HostedOrigins() as hosted:
            hosted.set_script(LISTENING)
            app = self.start(hosted, str(self.bundle / "dorvan-builder"), *GIVEN)
            loaded = hosted.next_report(90)["report"]
            self.assertEqual(loaded["step"], "loaded", loaded)
            self.assertEqual(loaded["current"], {"ok": True, "value": SERIALISED})
            # The same links, the other way round, handed to the running one.
            handed = self.run_tool(hosted, str(self.bundle / "dorvan-builder"), *reversed(GIVEN))
            self.assertEqual((handed.returncode, handed.stderr), (0, ""))
            event = hosted.next_report(30)["report"]
            self.assertEqual(event["payload"], SERIALISED[::-1])
            self.assertEqual(event["current"], {"ok": True, "value": SERIALISED[::-1]})
            self.assertEqual(len(self.windows()), 1)
            self.assertEqual([l for l in app.lines if "CRITICAL" in l], [])

    def test_links_arrive_as_the_parser_reads_them_at_a_start_and_from_a_later_one(self):
        self.links_arrive_as_the_parser_reads_them()

    def test_links_arrive_the_same_where_the_desktop_file_system_runs(self):
        # With the desktop's virtual file system on the bus, the toolkit's file
        # objects rewrite every URI they are given; links never pass through them.
        start_gvfs(self.bus.address)
        self.links_arrive_as_the_parser_reads_them()

    def test_a_link_handed_to_a_busy_instance_arrives_once(self):
        with HostedOrigins() as hosted:
            hosted.set_script(LISTENING)
            app = self.start(hosted, str(self.bundle / "dorvan-builder"))
            self.assertEqual(hosted.next_report(90)["report"]["step"], "loaded")
            # Busy for longer than the bus's call time-out, as while the
            # system's password prompt of an update is open.
            os.kill(app.proc.pid, signal.SIGSTOP)
            stopped = time.monotonic()
            try:
                later = subprocess.run([str(self.bundle / "dorvan-builder"), "vantoro://callback?code=once"],
                                       env=self.tool_environment(hosted), capture_output=True, text=True, timeout=90)
            finally:
                time.sleep(max(0.0, 35 - (time.monotonic() - stopped)))
                os.kill(app.proc.pid, signal.SIGCONT)
            self.assertEqual(later.returncode, 0, later.stderr)
            self.assertIn("the running instance is busy; the link will arrive when it answers", later.stderr)
            event = hosted.next_report(60)["report"]
            self.assertEqual(event["payload"], ["vantoro://callback?code=once"])
            with self.assertRaises(Exception):
                hosted.next_report(10)  # exactly one delivery
            self.assertEqual(len(self.windows()), 1)

    def test_another_program_owning_the_name_leaves_the_application_on_its_own(self):
        owner = NameOwner(self.bus.address, APP_ID)
        self.addCleanup(owner.stop)
        with HostedOrigins() as hosted:
            hosted.set_script(LISTENING)
            app = self.start(hosted, str(self.bundle / "dorvan-builder"), "vantoro://callback?code=2")
            loaded = hosted.next_report(90)["report"]
            self.assertEqual(loaded["current"], {"ok": True, "value": ["vantoro://callback?code=2"]})
            app.window()
            app.close_window()
            self.assertEqual(app.wait_exit(60), 0)
            said = [l for l in app.lines if "single-instance hand-over is not available" in l]
            self.assertEqual(len(said), 1, app.lines)
            self.assertEqual([l for l in app.lines if "CRITICAL" in l], [])

    def install_into(self, folder: pathlib.Path) -> pathlib.Path:
        folder.mkdir(parents=True)
        self.bundle.rename(folder / self.bundle.name)
        bundle = folder / self.bundle.name
        subprocess.run([str(bundle / "install.sh")], env=self.tool_env, check=True, capture_output=True, timeout=60)
        return bundle

    def exec_line(self) -> list[str]:
        entry = self.profile.home / ".local/share/applications/dorvan-builder.desktop"
        validate = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True, timeout=30)
        self.assertNotIn("error", validate.stdout.lower(), validate.stdout)
        return [l for l in entry.read_text().splitlines() if l.startswith("Exec=")]

    def test_a_bundle_folder_with_shell_characters_is_reached_through_a_link_of_our_own(self):
        bundle = self.install_into(self.profile.home / "My Games $HOME `id` \\ 100%")
        link = self.profile.home / ".local/share/dorvan-builder/dorvan-builder"
        self.assertEqual(self.exec_line(), [f"Exec={link} %u"])
        self.assertEqual(link.resolve(), (bundle / "dorvan-builder").resolve())

    def test_a_bundle_folder_with_a_space_and_an_accent_opens_links_from_the_generic_opener(self):
        bundle = self.install_into(self.profile.home / "Mes Téléchargements" / "My Games")
        link = self.profile.home / ".local/share/dorvan-builder/dorvan-builder"
        self.assertEqual(self.exec_line(), [f"Exec={link} %u"])
        self.assertEqual(os.readlink(link), str(bundle / "dorvan-builder"))
        with HostedOrigins() as hosted:
            hosted.set_script(LISTENING)
            # No desktop named in the environment: xdg-open reads the entry itself.
            opener = self.start(hosted, "xdg-open", "vantoro://callback?code=3")
            loaded = hosted.next_report(90)["report"]
            self.assertEqual(loaded["current"], {"ok": True, "value": ["vantoro://callback?code=3"]})
            opener.close_window()
            self.assertEqual(opener.wait_exit(60), 0)
        # Installed again from a plain folder, the entry names the executable
        # itself and the link goes; uninstall.sh removes a link it finds too.
        plain = self.profile.home / "plain"
        plain.mkdir()
        bundle.rename(plain / bundle.name)
        subprocess.run([str(plain / bundle.name / "install.sh")], env=self.tool_env, check=True,
                       capture_output=True, timeout=60)
        self.assertEqual(self.exec_line(), [f"Exec={plain / bundle.name / 'dorvan-builder'} %u"])
        self.assertFalse(os.path.lexists(link))
        (plain / bundle.name).rename(bundle)
        subprocess.run([str(bundle / "install.sh")], env=self.tool_env, check=True, capture_output=True, timeout=60)
        self.assertTrue(os.path.lexists(link))
        subprocess.run([str(bundle / "uninstall.sh")], env=self.tool_env, check=True, capture_output=True,
                       timeout=60)
        self.assertFalse(os.path.lexists(link))
        self.assertFalse(link.parent.exists())

    def test_uninstall_leaves_no_registration_behind(self):
        home = self.profile.home
        query = ["xdg-mime", "query", "default", "x-scheme-handler/vantoro"]
        registered = subprocess.run(query, env=self.tool_env, capture_output=True, text=True, timeout=30)
        self.assertEqual(registered.stdout.strip(), "dorvan-builder.desktop")
        entry = home / ".local/share/applications/dorvan-builder.desktop"
        exec_line = [l for l in entry.read_text().splitlines() if l.startswith("Exec=")]
        self.assertEqual(exec_line, [f"Exec={self.bundle / 'dorvan-builder'} %u"])

        subprocess.run([str(self.bundle / "uninstall.sh")], env=self.tool_env, check=True, capture_output=True,
                       timeout=60)
        left = subprocess.run(query, env=self.tool_env, capture_output=True, text=True, timeout=30)
        self.assertEqual(left.stdout.strip(), "")
        mentions = [str(p) for p in home.rglob("*") if p.is_file() and not p.is_relative_to(self.bundle.parent)
                    and ("dorvan" in p.name or "dorvan-builder.desktop" in p.read_text(errors="replace"))]
        self.assertEqual(mentions, [])


if __name__ == "__main__":
    unittest.main()
