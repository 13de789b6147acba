#!/usr/bin/env python3
"""The release tool signs a release bundle archive and refuses every archive
the updater would refuse, before it signs anything: a table of bad archives,
each one step away from a good one.

With DORVAN_BUILD_DIR set, the release archive that the build's CPack makes
must pass too (its bundle record written by the packaging step)."""

import base64
import io
import json
import os
import pathlib
import subprocess
import sys
import tarfile
import tempfile
import unittest

TOOL = pathlib.Path(__file__).resolve().with_name("make_release.py")
sys.path.insert(0, str(TOOL.parent))
import make_release  # noqa: E402
ROOT = TOOL.parents[1]
IDENTIFIER = json.loads((ROOT / "config" / "app.json").read_text())["identity"]["identifier"]
TOP = "dorvan-builder-6.2.0-linux-x86_64"


def record(version="6.2.0", identifier=IDENTIFIER) -> bytes:
    return f"identifier={identifier}\nversion={version}\n".encode()


def good_entries() -> dict[str, dict]:
    """Name below the top folder -> what the entry is."""
    return {
        "": {"type": "dir"},
        "dorvan-builder": {"data": b"\x7fELF program", "mode": 0o755},
        "libdorvan-builder.so": {"data": b"\x7fELF module", "mode": 0o644},
        "libdorvan-builder-reporter.so": {"data": b"\x7fELF reporter", "mode": 0o644},
        "libdorvan-builder-http.so": {"data": b"\x7fELF http", "mode": 0o644},
        "web-process/": {"type": "dir"},
        "web-process/libdorvan-builder-web.so": {"data": b"\x7fELF web", "mode": 0o644},
        ".dorvan-bundle": {"data": record(), "mode": 0o644},
        "icons/": {"type": "dir"},
        "icons/32.png": {"data": b"png", "mode": 0o644},
    }


def write_archive(path: pathlib.Path, entries: list[tuple[str, dict]], compress: bool = True) -> None:
    with tarfile.open(path, "w:gz" if compress else "w") as tar:
        for name, e in entries:
            info = tarfile.TarInfo(name.rstrip("/") or name)
            info.mode = e.get("mode", 0o755)
            kind = e.get("type", "file")
            data = e.get("data", b"")
            if kind == "dir":
                info.type = tarfile.DIRTYPE
            elif kind == "sym":
                info.type, info.linkname = tarfile.SYMTYPE, e["link"]
            elif kind == "hard":
                info.type, info.linkname = tarfile.LNKTYPE, e["link"]
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
            else:
                info.size = len(data)
            tar.addfile(info, io.BytesIO(data) if kind == "file" else None)


def in_top(entries: dict[str, dict], top: str = TOP) -> list[tuple[str, dict]]:
    return [(f"{top}/{name}" if name else top, e) for name, e in entries.items()]


def without(name):
    def change(e):
        del e[name]
    return change


def replace(name, **what):
    def change(e):
        e[name] = what
    return change


# name, change to the good entries (or a whole list of entries), words of the refusal
BAD = [
    ("no_record", without(".dorvan-bundle"), "`.dorvan-bundle` is missing"),
    ("no_executable", without("dorvan-builder"), "`dorvan-builder` is missing"),
    ("no_application_module", without("libdorvan-builder.so"), "`libdorvan-builder.so` is missing"),
    ("no_reporter_module", without("libdorvan-builder-reporter.so"), "`libdorvan-builder-reporter.so` is missing"),
    ("no_http_module", without("libdorvan-builder-http.so"), "`libdorvan-builder-http.so` is missing"),
    ("no_web_process_module", without("web-process/libdorvan-builder-web.so"),
     "`web-process/libdorvan-builder-web.so` is missing"),
    ("executable_without_its_bit", replace("dorvan-builder", data=b"x", mode=0o644), "not executable"),
    ("executable_bit_only_for_others", replace("dorvan-builder", data=b"x", mode=0o655), "not executable"),
    ("executable_is_a_folder", replace("dorvan-builder", type="dir", mode=0o755), "not a regular file"),
    ("executable_is_a_symlink", replace("dorvan-builder", type="sym", link="icons/32.png", mode=0o777),
     "not a regular file"),
    ("executable_is_a_hard_link", replace("dorvan-builder", type="hard", link=f"{TOP}/icons/32.png", mode=0o755),
     "not a regular file"),
    ("module_is_a_symlink", replace("libdorvan-builder.so", type="sym", link="icons/32.png"), "not a regular file"),
    ("record_is_a_symlink", replace(".dorvan-bundle", type="sym", link="icons/32.png"), "not a regular file"),
    ("record_of_another_application", replace(".dorvan-bundle", data=record(identifier="com.example.other")),
     "names `com.example.other`"),
    ("record_of_another_version", replace(".dorvan-bundle", data=record(version="6.1.9")),
     "says version `6.1.9`"),
    ("record_version_with_v", replace(".dorvan-bundle", data=record(version="v6.2.0")), "not a semantic version"),
    ("record_version_short", replace(".dorvan-bundle", data=record(version="6.2")), "not a semantic version"),
    ("record_version_leading_zero", replace(".dorvan-bundle", data=record(version="6.02.0")),
     "not a semantic version"),
    ("record_version_too_large", replace(".dorvan-bundle", data=record(version="6.2.18446744073709551616")),
     "not a semantic version"),
    ("record_with_crlf", replace(".dorvan-bundle", data=record().replace(b"\n", b"\r\n")), "two lines"),
    ("record_without_final_newline", replace(".dorvan-bundle", data=record()[:-1]), "two lines"),
    ("record_with_a_third_line", replace(".dorvan-bundle", data=record() + b"channel=beta\n"), "two lines"),
    ("record_lines_swapped", replace(".dorvan-bundle", data=b"version=6.2.0\nidentifier=" + IDENTIFIER.encode() + b"\n"),
     "two lines"),
    ("record_with_spaces", replace(".dorvan-bundle", data=b"identifier = " + IDENTIFIER.encode() + b"\nversion=6.2.0\n"),
     "two lines"),
    ("record_not_utf8", replace(".dorvan-bundle", data=b"identifier=\xff\nversion=6.2.0\n"), "not UTF-8"),
    ("record_huge", replace(".dorvan-bundle", data=record() + b"#" * 10000), "larger than"),
    ("record_in_a_subfolder", lambda e: e.update({"icons/.dorvan-bundle": e.pop(".dorvan-bundle")}),
     "`.dorvan-bundle` is missing"),
    # A later entry of the same name is what lands on disk.
    ("executable_overwritten_without_its_bit",
     [*in_top(good_entries()), (f"{TOP}/dorvan-builder", {"data": b"x", "mode": 0o644})], "not executable"),
    ("record_overwritten_by_another_version",
     [*in_top(good_entries()), (f"{TOP}/.dorvan-bundle", {"data": record("6.1.0"), "mode": 0o644})],
     "says version `6.1.0`"),
    ("two_top_folders", [*in_top(good_entries()), ("other/README", {"data": b"x"})], "more than one top folder"),
    ("a_file_at_the_root", [("README", {"data": b"x"}), *in_top(good_entries())], "is not a folder"),
    ("a_file_at_the_root_after_the_folder", [*in_top(good_entries()), ("README", {"data": b"x"})],
     "more than one top folder"),
    ("files_straight_in_the_root", [(n, e) for n, e in good_entries().items() if n], "is not a folder"),
    ("a_single_file_as_the_top", [(TOP, {"data": b"x"})], "not a folder"),
    ("dot_slash_names", [(f"./{n}", e) for n, e in in_top(good_entries())], "not inside a top folder"),
    ("absolute_names", [(f"/{n}", e) for n, e in in_top(good_entries())], "absolute name"),
    ("climbing_entry", [*in_top(good_entries()), (f"{TOP}/../escaped", {"data": b"x"})], "leads out"),
    ("link_out_of_the_bundle", replace("icons/up", type="sym", link="../../home"), "leads out"),
    ("absolute_link", replace("icons/abs", type="sym", link="/etc/passwd"), "leads out"),
    ("hard_link_out_of_the_bundle", replace("icons/hard", type="hard", link="/etc/passwd"), "leads out"),
    ("a_fifo", replace("icons/pipe", type="fifo"), "neither a file"),
    ("empty_archive", [], "empty"),
]


class MakeReleaseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._keys = tempfile.TemporaryDirectory(prefix="dorvan-release-test-keys-")
        keys = pathlib.Path(cls._keys.name)
        cls.pub, cls.key = keys / "test.pub", keys / "test.key"
        subprocess.run(["minisign", "-G", "-W", "-p", str(cls.pub), "-s", str(cls.key)], check=True,
                       capture_output=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls._keys.cleanup()

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="dorvan release é ")
        self.addCleanup(self._tmp.cleanup)
        self.tmp = pathlib.Path(self._tmp.name)

    def release(self, archive: pathlib.Path, version: str = "6.2.0") -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, str(TOOL), "--archive", str(archive), "--secret-key", str(self.key),
                               "--version", version, "--url", "https://updates.example/" + archive.name,
                               "--out", str(self.tmp / "latest.json")],
                              capture_output=True, text=True, timeout=120)

    def assert_signed(self, archive: pathlib.Path, version: str) -> None:
        manifest = json.loads((self.tmp / "latest.json").read_text())
        self.assertEqual(manifest["version"], version)
        sig = self.tmp / "archive.minisig"
        sig.write_bytes(base64.b64decode(manifest["platforms"]["linux-x86_64"]["signature"]))
        check = subprocess.run(["minisign", "-V", "-p", str(self.pub), "-m", str(archive), "-x", str(sig)],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stderr)
        self.assertIn(f"dorvan-builder {version} {archive.name}", check.stdout)

    def test_a_release_bundle_is_signed(self):
        archive = self.tmp / "good.tar.gz"
        write_archive(archive, in_top(good_entries()))
        for version in ("6.2.0", "v6.2.0"):
            with self.subTest(version=version):
                done = self.release(archive, version)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assert_signed(archive, "6.2.0")
        # Pre-release and build parts are part of the version the record names.
        entries = good_entries()
        entries[".dorvan-bundle"] = {"data": record("7.0.0-rc.1+b7"), "mode": 0o644}
        write_archive(archive, in_top(entries))
        done = self.release(archive, "7.0.0-rc.1+b7")
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_archives_the_updater_would_refuse_are_refused(self):
        for name, change, words in BAD:
            with self.subTest(name):
                if callable(change):
                    entries = good_entries()
                    change(entries)
                    entries = in_top(entries)
                else:
                    entries = change
                archive = self.tmp / f"{name}.tar.gz"
                write_archive(archive, entries)
                with self.assertRaises(SystemExit) as refused:
                    make_release.check_archive(archive, "6.2.0", IDENTIFIER)
                self.assertIn("is not a release bundle", str(refused.exception))
                self.assertIn(words, str(refused.exception))

    def test_a_refused_archive_is_neither_signed_nor_offered(self):
        entries = good_entries()
        del entries[".dorvan-bundle"]
        archive = self.tmp / "no-record.tar.gz"
        write_archive(archive, in_top(entries))
        done = self.release(archive)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("`.dorvan-bundle` is missing", done.stderr)
        self.assertEqual(sorted(p.name for p in self.tmp.iterdir()), ["no-record.tar.gz"])

    def test_what_is_not_a_gzip_tar_is_refused(self):
        plain = self.tmp / "plain.tar.gz"
        write_archive(plain, in_top(good_entries()), compress=False)
        good = self.tmp / "good.tar.gz"
        write_archive(good, in_top(good_entries()))
        truncated = self.tmp / "truncated.tar.gz"
        truncated.write_bytes(good.read_bytes()[:-40])
        text = self.tmp / "text.tar.gz"
        text.write_text("not an archive")
        for archive in (plain, truncated, text):
            with self.subTest(archive.name):
                done = self.release(archive)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn("not a gzip tar archive", done.stderr)
                self.assertFalse((self.tmp / "latest.json").exists())

    def test_the_version_it_is_released_as_must_be_the_records(self):
        archive = self.tmp / "good.tar.gz"
        write_archive(archive, in_top(good_entries()))
        for version, words in (("6.2.1", "says version `6.2.0`, the release is `6.2.1`"),
                               ("6.2.0+build", "the release is `6.2.0+build`"),
                               ("6.2", "not a semantic version")):
            with self.subTest(version):
                done = self.release(archive, version)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(words, done.stderr)
                self.assertFalse((self.tmp / "latest.json").exists())

    @unittest.skipUnless(os.environ.get("DORVAN_BUILD_DIR"), "no build folder given (DORVAN_BUILD_DIR)")
    def test_the_release_archive_of_the_build_is_a_release_bundle(self):
        build = pathlib.Path(os.environ["DORVAN_BUILD_DIR"])
        out = self.tmp / "package"
        subprocess.run(["cpack", "--config", str(build / "CPackConfig.cmake"), "-B", str(out)], cwd=build,
                       check=True, capture_output=True, timeout=600)
        archive = next(out.glob("dorvan-builder-*.tar.gz"))
        version = archive.name.split("-")[2]
        with tarfile.open(archive) as tar:
            names = tar.getnames()
        top = names[0].split("/")[0]
        # The package layout stays out of the bundle.
        self.assertFalse([n for n in names if n.startswith(f"{top}/bin") or n.startswith(f"{top}/share")], names)
        self.assertIn(f"{top}/{IDENTIFIER}.metainfo.xml", names)
        done = self.release(archive, version)
        self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    unittest.main()
