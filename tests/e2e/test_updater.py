"""Updates end to end: the application runs from a bundle folder of its own;
the hosted page checks a local update service that offers a release made by
the release tool, downloads it with progress messages and installs it in place
of the running bundle. The whole loop runs from the release bundle as the
package build makes it, up to the restart into the new bundle."""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "harness"))

from app import App, HostTestCase  # noqa: E402
from hosted import HostedOrigins  # noqa: E402
from pages import page_script  # noqa: E402
from release_archive import ReleaseArchive  # noqa: E402
from session_bus import SessionBus  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
HOSTED_ROOT = r"^probe: load-finished https://vantoro\.app/$"


def copy_program(folder: pathlib.Path) -> None:
    """The executable and the modules it loads from beside it."""
    app = pathlib.Path(os.environ["DORVAN_APP"])
    shutil.copy2(app, folder / "dorvan-builder")
    for module in ("libdorvan-builder.so", "libdorvan-builder-reporter.so"):
        shutil.copy2(app.with_name(module), folder / module)


class UpdaterTest(HostTestCase):
    tools = ("xdotool", "minisign")

    def setUp(self):
        super().setUp()
        build = pathlib.Path(os.environ.get("DORVAN_BUILD_DIR", ROOT / "build-test"))
        self.secret_key = build / "update-signing" / "test.key"
        if not self.secret_key.is_file():
            self.skipTest("the build has no test signing key (configure with DORVAN_TEST_SIGNING_KEY=ON)")
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="dorvan-e2e-update-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # The installed bundle: a folder holding the executable.
        self.bundle = self.tmp / "opt" / "dorvan-builder"
        self.bundle.mkdir(parents=True)
        copy_program(self.bundle)
        (self.bundle / "marker").write_text("6.1.4")
        # The update service's site: the page, the manifest and the archive.
        self.site = self.tmp / "site"
        shutil.copytree(ROOT / "tests" / "harness" / "sites" / "production", self.site)
        self.hosted = HostedOrigins(production_dir=self.site).start()
        self.addCleanup(self.hosted.stop)

    def make_release(self, version: str, secret_key: pathlib.Path | None = None,
                     extra: dict[str, bytes] | None = None) -> None:
        staging = self.tmp / "release"
        top = staging / f"dorvan-builder-{version}"
        top.mkdir(parents=True)
        copy_program(top)
        (top / ".dorvan-bundle").write_text(f"identifier=com.dazadozari.dorvanbuilder\nversion={version}\n")
        (top / "marker").write_text(version)
        for name, data in (extra or {}).items():
            (top / name).write_bytes(data)
        files = self.site / "files"
        files.mkdir(exist_ok=True)
        archive = files / f"dorvan-builder-{version}.tar.gz"
        with tarfile.open(archive, "w:gz") as tar:
            tar.add(top, arcname=top.name)
        manifest = self.site / "releases" / "latest" / "linux" / "x86_64" / "6.1.4"
        manifest.parent.mkdir(parents=True)
        subprocess.run([sys.executable, str(ROOT / "tools" / "make_release.py"), "--archive", str(archive),
                        "--secret-key", str(secret_key or self.secret_key), "--version", version,
                        "--url", f"https://updates.vantoro.app/files/{archive.name}", "--notes", "New bricks",
                        "--out", str(manifest)], check=True)

    def manifest_path(self) -> pathlib.Path:
        return self.site / "releases" / "latest" / "linux" / "x86_64" / "6.1.4"

    def start(self) -> App:
        env = dict(self.hosted.app_environment(), https_proxy=self.hosted.app_environment()["DORVAN_TEST_PROXY"])
        app = App(self.display, self.profile, extra_env=env, binary=str(self.bundle / "dorvan-builder"))
        self.addCleanup(app.stop)
        return app

    def test_check_download_with_progress_and_install(self):
        self.make_release("6.2.0")
        self.hosted.set_script(page_script("""
          const update = await call("plugin:updater|check", {});
          if (!update.ok || update.value === null) { await report({ update }); return; }
          const messages = [];
          const onEvent = new bridge.Channel((m) => messages.push(m));
          const installed = await call("plugin:updater|download_and_install", { rid: update.value.rid, onEvent });
          await new Promise((r) => setTimeout(r, 200));
          await report({ update, installed, messages });
        """))
        app = self.start()
        app.wait_for(HOSTED_ROOT, 90)
        r = self.hosted.next_report(120)["report"]
        self.assertNotIn("script_error", r)
        meta = r["update"]["value"]
        self.assertEqual((meta["currentVersion"], meta["version"], meta["body"]), ("6.1.4", "6.2.0", "New bricks"))
        self.assertEqual(r["installed"], {"ok": True, "value": None})
        events = [m["event"] for m in r["messages"]]
        self.assertEqual(events[0], "Started")
        self.assertEqual(events[-1], "Finished")
        self.assertTrue(all(e == "Progress" for e in events[1:-1]) and len(events) >= 3, events)
        size = (self.site / "files" / "dorvan-builder-6.2.0.tar.gz").stat().st_size
        self.assertEqual(sum(m["data"]["chunkLength"] for m in r["messages"][1:-1]), size)
        self.assertEqual((self.bundle / "marker").read_text(), "6.2.0")
        self.assertTrue(os.access(self.bundle / "dorvan-builder", os.X_OK))
        # The old bundle is gone: nothing but the new one in its folder.
        self.assertEqual(sorted(p.name for p in self.bundle.parent.iterdir()), ["dorvan-builder"])

    def test_a_second_install_in_the_same_run_replaces_the_bundle_again(self):
        # After the first install the running executable's folder has moved
        # aside and is gone; the second install still targets the bundle.
        self.make_release("6.2.0")
        self.hosted.set_script(page_script("""
          const results = [];
          for (let i = 0; i < 2; i++) {
            const update = await call("plugin:updater|check", {});
            const onEvent = new bridge.Channel(() => {});
            results.push(await call("plugin:updater|download_and_install", { rid: update.value.rid, onEvent }));
          }
          await report({ results });
        """))
        app = self.start()
        app.wait_for(HOSTED_ROOT, 90)
        r = self.hosted.next_report(120)["report"]
        self.assertEqual(r, {"results": [{"ok": True, "value": None}] * 2})
        self.assertEqual((self.bundle / "marker").read_text(), "6.2.0")
        self.assertEqual(sorted(p.name for p in self.bundle.parent.iterdir()), ["dorvan-builder"])

    def test_a_release_signed_by_another_key_is_refused(self):
        other = self.tmp / "other"
        other.mkdir()
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", str(other / "k.pub"), "-s", str(other / "k.key")],
                       check=True, stdout=subprocess.DEVNULL)
        self.make_release("6.2.0", other / "k.key")
        self.hosted.set_script(page_script("""
          const update = await call("plugin:updater|check", {});
          const onEvent = new bridge.Channel(() => {});
          const installed = await call("plugin:updater|download_and_install", { rid: update.value.rid, onEvent });
          await report({ installed });
        """))
        app = self.start()
        app.wait_for(HOSTED_ROOT, 90)
        r = self.hosted.next_report(120)["report"]
        self.assertEqual(r["installed"], {"ok": False,
                                          "error": "The signature was created with a different key than the one provided"})
        self.assertEqual((self.bundle / "marker").read_text(), "6.1.4")

    def test_quitting_during_a_stalled_download_ends_the_process_at_once(self):
        self.make_release("6.2.0")
        manifest = json.loads(self.manifest_path().read_text())
        manifest["platforms"]["linux-x86_64"]["url"] = "https://updates.vantoro.app/__stall?bytes=65536"
        self.manifest_path().write_text(json.dumps(manifest))
        self.hosted.set_script(page_script("""
          const update = await call("plugin:updater|check", {});
          let received;
          const stalled = new Promise((r) => { received = r; });
          const onEvent = new bridge.Channel((m) => { if (m.event === "Progress") received(); });
          call("plugin:updater|download_and_install", { rid: update.value.rid, onEvent });
          await stalled;
          await report({ step: "stalled" });
          await waitFor("quit");
          await call("plugin:process|exit", { code: 0 });
        """))
        app = self.start()
        self.assertEqual(self.hosted.next_report(120)["report"], {"step": "stalled"})
        start = time.monotonic()
        self.hosted.signal("quit")
        self.assertEqual(app.wait_exit(15), 0)
        self.assertLess(time.monotonic() - start, 2.0)
        self.assertEqual((self.bundle / "marker").read_text(), "6.1.4")
        self.assertEqual(sorted(p.name for p in self.bundle.parent.iterdir()), ["dorvan-builder"])

    def test_closing_the_window_during_an_install_leaves_a_whole_bundle(self):
        # Big enough that the install is still unpacking when the window goes.
        big = os.urandom(64 * 1024 * 1024)
        self.make_release("6.2.0", extra={"big.bin": big})
        self.hosted.set_script(page_script("""
          const update = await call("plugin:updater|check", {});
          const onEvent = new bridge.Channel(() => {});
          const bytes = await call("plugin:updater|download", { rid: update.value.rid, onEvent });
          await report({ step: "downloaded", ok: bytes.ok });
          await waitFor("install");
          call("plugin:updater|install", { updateRid: update.value.rid, bytesRid: bytes.value });
          await report({ step: "installing" });
        """))
        app = self.start()
        self.assertEqual(self.hosted.next_report(120)["report"], {"step": "downloaded", "ok": True})
        self.hosted.signal("install")
        self.assertEqual(self.hosted.next_report(30)["report"], {"step": "installing"})
        app.close_window()
        self.assertEqual(app.wait_exit(15), 0)
        # An AddressSanitizer build of the application reports here.
        self.assertFalse([l for l in app.lines if "Sanitizer" in l], app.lines[-40:])
        names = sorted(p.name for p in self.bundle.iterdir())
        program = ["dorvan-builder", "libdorvan-builder-reporter.so", "libdorvan-builder.so", "marker"]
        if (self.bundle / "marker").read_text() == "6.1.4":
            self.assertEqual(names, program)
        else:
            self.assertEqual(names, sorted(["big.bin", *program]))
            self.assertEqual((self.bundle / "big.bin").read_bytes(), big)
        self.assertEqual(sorted(p.name for p in self.bundle.parent.iterdir()), ["dorvan-builder"])


BUNDLE = "dorvan-builder-6.1.4-linux-"
NEXT = "6.2.0"


class UpdateLoopTest(HostTestCase):
    """The installed release bundle updates itself and restarts into the new
    one; the new archive is the package build's archive with a marker added."""

    tools = ("xdotool", "minisign", "cpack", "dbus-run-session")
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
        build = pathlib.Path(os.environ["DORVAN_BUILD_DIR"])
        self.secret_key = build / "update-signing" / "test.key"
        if not self.secret_key.is_file():
            self.skipTest("the build has no test signing key (configure with DORVAN_TEST_SIGNING_KEY=ON)")
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="dorvan-e2e-loop-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # Installed as a user would: the release archive unpacked into a folder.
        self.apps = self.tmp / "Applications"
        self.apps.mkdir()
        with tarfile.open(self.archive) as archive:
            tops = {name.split("/")[0] for name in archive.getnames()}
            self.assertEqual(len(tops), 1, tops)
            archive.extractall(self.apps)
        self.bundle = self.apps / tops.pop()
        self.executable = self.bundle / "dorvan-builder"
        # The application's own temporary folder, to see what it leaves there:
        # a tmpfs, as on the common desktop, where the test may mount one.
        self.app_tmp = self.tmp / "app-tmp"
        self.app_tmp.mkdir()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", str(self.app_tmp)],
                                 capture_output=True).returncode == 0
        if mounted:
            self.addCleanup(subprocess.run, ["umount", str(self.app_tmp)], check=False)
            self.assertNotEqual(os.stat(self.app_tmp).st_dev, os.stat(self.apps).st_dev)
        self.site = self.tmp / "site"
        shutil.copytree(ROOT / "tests" / "harness" / "sites" / "production", self.site)
        self.hosted = HostedOrigins(production_dir=self.site).start()
        self.addCleanup(self.hosted.stop)
        # A desktop session: the restarted process must not hand over to the
        # ending one on the single-instance name.
        self.bus = SessionBus()
        self.addCleanup(self.bus.stop)

    def publish_next_release(self) -> pathlib.Path:
        """The package build's archive as the next version, with a marker file
        in its top folder, signed and announced by the release tool."""
        files = self.site / "files"
        files.mkdir()
        name = f"dorvan-builder-{NEXT}-linux-x86_64"
        archive = files / f"{name}.tar.gz"
        marker = self.tmp / "marker"
        marker.write_text(NEXT)
        record = self.tmp / "bundle-record"
        record.write_text(f"identifier=com.dazadozari.dorvanbuilder\nversion={NEXT}\n")
        with tarfile.open(self.archive) as old, tarfile.open(archive, "w:gz") as new:
            for member in old.getmembers():
                if member.name.endswith("/.dorvan-bundle"):
                    continue
                data = old.extractfile(member) if member.isfile() else None
                member.name = name + member.name[member.name.index("/"):] if "/" in member.name else name
                new.addfile(member, data)
            new.add(marker, arcname=f"{name}/release-marker")
            new.add(record, arcname=f"{name}/.dorvan-bundle")
        manifest = self.site / "releases" / "latest" / "linux" / "x86_64" / "6.1.4"
        manifest.parent.mkdir(parents=True)
        subprocess.run([sys.executable, str(ROOT / "tools" / "make_release.py"), "--archive", str(archive),
                        "--secret-key", str(self.secret_key), "--version", NEXT,
                        "--url", f"https://updates.vantoro.app/files/{archive.name}", "--notes", "New bricks",
                        "--out", str(manifest)], check=True)
        return archive

    def test_an_installed_bundle_updates_itself_and_restarts_into_the_new_one(self):
        archive = self.publish_next_release()
        self.hosted.set_script(page_script("""
          const update = await call("plugin:updater|check", {});
          if (!update.ok || update.value === null) { await report({ update }); return; }
          const messages = [];
          let finished;
          const done = new Promise((r) => { finished = r; });
          const onEvent = new bridge.Channel((m) => { messages.push(m); if (m.event === "Finished") finished(); });
          const installed = await call("plugin:updater|download_and_install", { rid: update.value.rid, onEvent });
          await Promise.race([done, new Promise((r) => setTimeout(r, 5000))]);
          await report({ step: "installed", update, installed, messages });
          await waitFor("restart");
          await call("plugin:process|restart", {});
        """))
        env = dict(self.hosted.app_environment(), TMPDIR=str(self.app_tmp), DBUS_SESSION_BUS_ADDRESS=self.bus.address,
                   https_proxy=self.hosted.app_environment()["DORVAN_TEST_PROXY"])
        app = App(self.display, self.profile, extra_env=env, binary=str(self.executable))
        self.addCleanup(app.stop)
        self.addCleanup(self.end_group, app)
        old_executable = os.stat(self.executable)

        r = self.hosted.next_report(120)["report"]
        self.assertEqual(r.get("step"), "installed", r)
        meta = r["update"]["value"]
        self.assertEqual((meta["currentVersion"], meta["version"]), ("6.1.4", NEXT))
        self.assertEqual(r["installed"], {"ok": True, "value": None})
        # Progress in order: Started with the length, one Progress per chunk
        # adding up to the archive, then Finished.
        size = archive.stat().st_size
        messages = r["messages"]
        self.assertEqual(messages[0], {"event": "Started", "data": {"contentLength": size}})
        self.assertEqual(messages[-1], {"event": "Finished"})
        self.assertGreaterEqual(len(messages), 3)
        self.assertEqual({m["event"] for m in messages[1:-1]}, {"Progress"})
        self.assertEqual(sum(m["data"]["chunkLength"] for m in messages[1:-1]), size)
        # The running process's bundle was replaced in place, nothing left aside.
        self.assertEqual((self.bundle / "release-marker").read_text(), NEXT)
        self.assertEqual(sorted(p.name for p in self.apps.iterdir()), [self.bundle.name])
        self.assertEqual(list(self.app_tmp.iterdir()), [])

        self.hosted.set_script(page_script('await report({ step: "second", href: location.href });'))
        self.hosted.signal("restart")
        self.assertEqual(app.proc.wait(30), 0)
        r = self.hosted.next_report(90)["report"]
        self.assertEqual(r, {"step": "second", "href": "https://vantoro.app/"})

        # The process that came up runs the new bundle's executable (a new
        # file: the old one went with the old bundle), with no argument.
        running = [p for p in self.group_processes(app.proc.pid) if p["argv"][0].endswith("/dorvan-builder")]
        # (A child between fork and exec shows its parent's executable too.)
        pids = {p["pid"] for p in running}
        main = [p for p in running
                if p["ppid"] not in pids and not any(a.startswith("--crash-reporter-server") for a in p["argv"])]
        self.assertEqual(len(main), 1, running)
        self.assertEqual(main[0]["exe"], str(self.executable))
        self.assertEqual(main[0]["argv"][1:], [])
        new_executable = os.stat(self.executable)
        self.assertEqual((main[0]["dev"], main[0]["ino"]), (new_executable.st_dev, new_executable.st_ino))
        self.assertNotEqual(new_executable.st_ino, old_executable.st_ino)
        self.assertEqual((self.bundle / "release-marker").read_text(), NEXT)
        # Nothing runs from the old bundle any more (its crash reporter included).
        self.assertEqual([p for p in running if p["ino"] != new_executable.st_ino], [])

    @staticmethod
    def group_processes(group: int) -> list[dict]:
        out = []
        for entry in pathlib.Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                if os.getpgid(int(entry.name)) != group:
                    continue
                argv = [a.decode() for a in (entry / "cmdline").read_bytes().split(b"\0")[:-1]]
                exe = os.readlink(entry / "exe")
                st = os.stat(entry / "exe")
                ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, ProcessLookupError):
                continue
            if argv:
                out.append({"pid": int(entry.name), "ppid": ppid, "argv": argv, "exe": exe, "dev": st.st_dev, "ino": st.st_ino})
        return out

    @staticmethod
    def end_group(app: App) -> None:
        # A restart can start the next process just after a signal: repeat
        # until the group is empty.
        for _ in range(5):
            try:
                os.killpg(app.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                return
            try:
                app.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
            time.sleep(1)


if __name__ == "__main__":
    unittest.main()
