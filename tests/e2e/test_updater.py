"""Updates end to end: the application runs from a bundle folder of its own;
the hosted page checks a local update service that offers a release made by
the release tool, downloads it with progress messages and installs it in place
of the running bundle. The whole loop runs from the release bundle as the
package build makes it, up to the restart into the new bundle."""

import importlib.util
import io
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

from app import App, HostTestCase, group_members, stray_processes  # noqa: E402
from hosted import HostedOrigins  # noqa: E402
from pages import page_script  # noqa: E402
from release_archive import RECORD, ReleaseArchive, bundle_record, record_member  # noqa: E402
from session_bus import SessionBus  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
HOSTED_ROOT = r"^probe: load-finished https://vantoro\.app/$"


MODULES = ("libdorvan-builder.so", "libdorvan-builder-reporter.so", "libdorvan-builder-http.so",
           "web-process/libdorvan-builder-web.so")
NOT_A_RELEASE_BUNDLE = ("This installation is not a release bundle and does not update itself: update it with the "
                        "package manager that installed it, or install a new release")


def copy_program(folder: pathlib.Path, version: str | None = "6.1.4") -> None:
    """The executable and the modules it loads from beside it; with a
    version, the record that makes the folder a release bundle."""
    app = pathlib.Path(os.environ["DORVAN_APP"])
    shutil.copy2(app, folder / "dorvan-builder")
    for module in MODULES:
        (folder / module).parent.mkdir(exist_ok=True)
        shutil.copy2(app.parent / module, folder / module)
    if version is not None:
        (folder / RECORD).write_bytes(bundle_record(version))


def snapshot(root: pathlib.Path) -> dict[str, tuple]:
    """Every entry under `root`: its kind, mode and bytes (or link target)."""
    out = {}
    for path in sorted(root.rglob("*")):
        st = path.lstat()
        if path.is_symlink():
            out[str(path.relative_to(root))] = ("link", os.readlink(path))
        elif path.is_dir():
            out[str(path.relative_to(root))] = ("dir", st.st_mode)
        else:
            out[str(path.relative_to(root))] = ("file", st.st_mode, path.read_bytes())
    return out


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
        copy_program(top, version)
        (top / "marker").write_text(version)
        for name, data in (extra or {}).items():
            (top / name).write_bytes(data)
        files = self.site / "files"
        files.mkdir(exist_ok=True)
        archive = files / f"dorvan-builder-{version}.tar.gz"
        with tarfile.open(archive, "w:gz") as tar:
            tar.add(top, arcname=top.name)
        manifest = self.site / "releases" / "latest" / "linux" / "x86_64" / "6.1.4"
        manifest.parent.mkdir(parents=True, exist_ok=True)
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
        program = [RECORD, "dorvan-builder", "libdorvan-builder-http.so", "libdorvan-builder-reporter.so",
                   "libdorvan-builder.so", "marker", "web-process"]
        if (self.bundle / "marker").read_text() == "6.1.4":
            self.assertEqual(names, program)
        else:
            self.assertEqual(names, sorted(["big.bin", *program]))
            self.assertEqual((self.bundle / "big.bin").read_bytes(), big)
        self.assertEqual(sorted(p.name for p in self.bundle.parent.iterdir()), ["dorvan-builder"])

    def run_offer(self, executable: pathlib.Path, extra_env: dict | None = None) -> dict:
        """Starts `executable`; its page checks, then asks to download and
        install whatever the handle 1 is, and reports both answers."""
        self.hosted.set_script(page_script("""
          const update = await call("plugin:updater|check", {});
          const onEvent = new bridge.Channel(() => {});
          const installed = await call("plugin:updater|download_and_install", { rid: 1, onEvent });
          await report({ update, installed });
        """))
        env = dict(self.hosted.app_environment(), https_proxy=self.hosted.app_environment()["DORVAN_TEST_PROXY"],
                   **(extra_env or {}))
        app = App(self.display, self.profile, extra_env=env, binary=str(executable))
        self.addCleanup(app.stop)
        app.wait_for(HOSTED_ROOT, 90)
        report = self.hosted.next_report(120)["report"]
        app.stop()
        return report

    def package_layout(self, prefix: pathlib.Path) -> pathlib.Path:
        """The package layout under `prefix`, as `cmake --install` makes it."""
        build = pathlib.Path(os.environ.get("DORVAN_BUILD_DIR", ROOT / "build-test"))
        staged = self.tmp / "staged"
        subprocess.run(["cmake", "--install", str(build), "--prefix", str(staged)], check=True, capture_output=True,
                       timeout=300)
        self.assertTrue((staged / "bin" / "dorvan-builder").is_file())
        shutil.copytree(staged, prefix, symlinks=True, dirs_exist_ok=True)
        return prefix / "bin" / "dorvan-builder"

    def test_only_a_release_bundle_updates_itself(self):
        # Other software's files share the prefix, as in /usr/local or
        # ~/.local; a player's download folder holds the program among files.
        self.make_release("6.2.0")
        prefix = self.tmp / "local"
        for path, data in (("bin/other-tool", b"#!/bin/sh\n"), ("share/doc/other/README", b"other"),
                           ("lib/libother.so.1", b"\x7fELF other")):
            (prefix / path).parent.mkdir(parents=True, exist_ok=True)
            (prefix / path).write_bytes(data)
        downloads = self.tmp / "Downloads"
        downloads.mkdir()
        copy_program(downloads, version=None)
        (downloads / "holiday photo é.jpg").write_bytes(b"photo")
        (downloads / "notes").mkdir()
        (downloads / "notes" / "todo.txt").write_text("bricks")
        cases = [("loose folder", downloads, downloads / "dorvan-builder"),
                 ("package layout", prefix, self.package_layout(prefix))]
        for name, root, executable in cases:
            with self.subTest(name):
                before = snapshot(root)
                r = self.run_offer(executable)
                self.assertEqual(r["update"], {"ok": True, "value": None})
                self.assertEqual(r["installed"], {"ok": False, "error": NOT_A_RELEASE_BUNDLE})
                self.assertEqual(snapshot(root), before)
        # The release bundle beside them still updates (the archive's record
        # names the offered version).
        r = self.run_offer(self.bundle / "dorvan-builder")
        self.assertEqual(r["update"]["value"]["version"], "6.2.0")
        self.assertEqual((self.bundle / "marker").read_text(), "6.2.0")
        self.assertEqual((self.bundle / RECORD).read_bytes(), bundle_record("6.2.0"))

    def test_a_release_that_is_not_a_bundle_is_refused_before_the_swap(self):
        # The executable without its execute bit: refused, the bundle whole.
        self.make_release("6.2.0")
        archive = self.site / "files" / "dorvan-builder-6.2.0.tar.gz"
        with tarfile.open(archive) as old:
            members = [(m, old.extractfile(m).read() if m.isfile() else None) for m in old.getmembers()]
        with tarfile.open(archive, "w:gz") as new:
            for member, data in members:
                if member.name.endswith("/dorvan-builder"):
                    member.mode = 0o644
                new.addfile(member, None if data is None else io.BytesIO(data))
        self.manifest_path().unlink()
        self.make_release_manifest_only(archive, "6.2.0")
        before = snapshot(self.bundle)
        r = self.run_offer(self.bundle / "dorvan-builder")
        self.assertEqual(r["installed"]["ok"], False, r)
        self.assertIn("the executable `dorvan-builder` is not executable", r["installed"]["error"])
        self.assertEqual(snapshot(self.bundle), before)
        self.assertEqual(sorted(p.name for p in self.bundle.parent.iterdir()), ["dorvan-builder"])

    def make_release_manifest_only(self, archive: pathlib.Path, version: str) -> None:
        # Signed like a release, without the release tool's own check of the
        # archive: a broken release must be refused by the updater itself.
        module_spec = importlib.util.spec_from_file_location("make_release", ROOT / "tools" / "make_release.py")
        tool = importlib.util.module_from_spec(module_spec)
        module_spec.loader.exec_module(tool)
        signature = tool.sign(archive, self.secret_key, f"dorvan-builder {version} {archive.name}", False)
        self.manifest_path().write_text(json.dumps({
            "version": version, "notes": "New bricks", "pub_date": "2026-01-01T00:00:00Z",
            "platforms": {"linux-x86_64": {"url": f"https://updates.vantoro.app/files/{archive.name}",
                                           "signature": signature}}}) + "\n")

    def test_quitting_during_the_privileged_prompt_ends_at_once(self):
        # The bundle's folder refuses new entries (immutable: even root's
        # writes fail), so the install asks for the administrator through a
        # stand-in for pkexec that waits, as a prompt does.
        self.make_release("6.2.0")
        folder = self.bundle.parent
        if subprocess.run(["chattr", "+i", str(folder)], capture_output=True).returncode != 0:
            self.skipTest("this file system has no immutable attribute")
        self.addCleanup(subprocess.run, ["chattr", "-i", str(folder)], check=False)
        tools = self.tmp / "tools"
        tools.mkdir()
        asked = self.tmp / "asked"
        (tools / "pkexec").write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{asked}.part'\n"
                                      f"mv '{asked}.part' '{asked}'\nexec sleep 120\n")
        (tools / "pkexec").chmod(0o755)
        app_tmp = self.tmp / "app-tmp"
        app_tmp.mkdir()
        self.hosted.set_script(page_script("""
          const update = await call("plugin:updater|check", {});
          const onEvent = new bridge.Channel(() => {});
          call("plugin:updater|download_and_install", { rid: update.value.rid, onEvent });
          await report({ step: "installing" });
          await waitFor("quit");
          await call("plugin:process|exit", { code: 0 });
        """))
        env = dict(self.hosted.app_environment(), https_proxy=self.hosted.app_environment()["DORVAN_TEST_PROXY"],
                   PATH=f"{tools}:{os.environ.get('PATH', '/usr/bin:/bin')}", TMPDIR=str(app_tmp))
        app = App(self.display, self.profile, extra_env=env, binary=str(self.bundle / "dorvan-builder"))
        self.addCleanup(app.stop)
        self.assertEqual(self.hosted.next_report(120)["report"], {"step": "installing"})
        deadline = time.monotonic() + 60
        while not asked.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(asked.exists(), app.lines[-20:])
        # The executable's install role with the unpacked folder and the
        # bundle, each one argument, no shell.
        program = asked.read_text().splitlines()
        self.assertEqual(len(program), 4, program)
        self.assertEqual(program[0], str(self.bundle / "dorvan-builder"))
        self.assertEqual(program[1], "--install-update")
        self.assertTrue(program[2].startswith(str(app_tmp / "dorvan-update-")), program)
        self.assertEqual(program[3], str(self.bundle))
        start = time.monotonic()
        self.hosted.signal("quit")
        self.assertEqual(app.wait_exit(15), 0)
        self.assertLess(time.monotonic() - start, 2.0)
        self.assertEqual((self.bundle / "marker").read_text(), "6.1.4")
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["dorvan-builder"])
        self.assertEqual(list(app_tmp.iterdir()), [])

    def test_four_stalled_checks_leave_links_the_opener_and_web_authentication_answering(self):
        self.make_release("6.2.0")
        self.hosted.stalled_paths.add("/releases/latest/linux/x86_64/6.1.4")
        bus = SessionBus()
        self.addCleanup(bus.stop)
        opener = self.tmp / "opener"
        opener.write_text("#!/bin/sh\nexit 0\n")
        opener.chmod(0o755)
        self.hosted.set_script(page_script("""
          await bridge.listen("deep-link://new-url", (e) => report({ step: "link", payload: e.payload }));
          for (let i = 0; i < 4; i++) call("plugin:updater|check", {});
          await report({ step: "checking" });
          await waitFor("go");
          const opened = await call("plugin:opener|open_url", { url: "https://example.org/while-stalled" });
          const authenticate = await call("plugin:web-auth|authenticate",
                                          { payload: { url: "https://id.example/auth", callbackScheme: "vantoro" } });
          await report({ step: "answered", opened, answered: "ok" in authenticate });
        """))
        env = dict(self.hosted.app_environment(), https_proxy=self.hosted.app_environment()["DORVAN_TEST_PROXY"],
                   DBUS_SESSION_BUS_ADDRESS=bus.address, DORVAN_TEST_OPENER=str(opener))
        app = App(self.display, self.profile, extra_env=env, binary=str(self.bundle / "dorvan-builder"))
        self.addCleanup(app.stop)
        self.assertEqual(self.hosted.next_report(120)["report"], {"step": "checking"})
        # The service has the checks and answers none of them.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and sum(
                1 for _, path in self.hosted.requests if path == "/releases/latest/linux/x86_64/6.1.4") < 2:
            time.sleep(0.1)
        # Well inside the checks' 30 s stall time-out.
        self.hosted.signal("go")
        self.assertEqual(self.hosted.next_report(20)["report"],
                         {"step": "answered", "opened": {"ok": True, "value": None}, "answered": True})
        tool_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.profile.home),
                    **self.display.env(), "DBUS_SESSION_BUS_ADDRESS": bus.address}
        handed = subprocess.run([str(self.bundle / "dorvan-builder"), "vantoro://callback/stalled?code=7"], env=tool_env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(handed.returncode, 0, handed.stderr)
        self.assertEqual(self.hosted.next_report(20)["report"], {"step": "link", "payload": ["vantoro://callback/stalled?code=7"]})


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
        with tarfile.open(self.archive) as old, tarfile.open(archive, "w:gz") as new:
            for member in old.getmembers():
                if member.name.endswith("/" + RECORD):
                    continue
                data = old.extractfile(member) if member.isfile() else None
                member.name = name + member.name[member.name.index("/"):] if "/" in member.name else name
                new.addfile(member, data)
            new.add(marker, arcname=f"{name}/release-marker")
            new.addfile(*record_member(name, NEXT))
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
        # The old instance ended only once its webview's processes had ended:
        # nothing of it runs on beside the new one (holding the old bundle's
        # files and our end of its standard streams).
        self.assertEqual(stray_processes(app.proc.pid), [])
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
        for entry in group_members(group):
            try:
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
