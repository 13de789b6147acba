"""Updates end to end: the application runs from a bundle folder of its own;
the hosted page checks a local update service that offers a release made by
the release tool, downloads it with progress messages and installs it in place
of the running bundle."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "harness"))

from app import App, HostTestCase  # noqa: E402
from hosted import HostedOrigins  # noqa: E402
from pages import page_script  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
HOSTED_ROOT = r"^probe: load-finished https://vantoro\.app/$"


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
        shutil.copy2(os.environ["DORVAN_APP"], self.bundle / "dorvan-builder")
        (self.bundle / "marker").write_text("6.1.4")
        # The update service's site: the page, the manifest and the archive.
        self.site = self.tmp / "site"
        shutil.copytree(ROOT / "tests" / "harness" / "sites" / "production", self.site)
        self.hosted = HostedOrigins(production_dir=self.site).start()
        self.addCleanup(self.hosted.stop)

    def make_release(self, version: str, secret_key: pathlib.Path | None = None) -> None:
        staging = self.tmp / "release"
        top = staging / f"dorvan-builder-{version}"
        top.mkdir(parents=True)
        shutil.copy2(os.environ["DORVAN_APP"], top / "dorvan-builder")
        (top / "marker").write_text(version)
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


if __name__ == "__main__":
    unittest.main()
