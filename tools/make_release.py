#!/usr/bin/env python3
"""Signs a release bundle archive and writes the update manifest for it.

    tools/make_release.py --archive dorvan-builder-6.2.0-linux-x86_64.tar.gz \
        --secret-key /path/outside/the/repository/release.key \
        --version 6.2.0 --url https://updates.example/files/dorvan-builder-6.2.0-linux-x86_64.tar.gz \
        --notes "What changed" --out latest.json

The signature is made by `minisign -S` with the secret key given by path
(prehashed, the default of minisign; `--legacy` for the old form). A key with a
password makes minisign ask for it on the terminal, or read it from standard
input when that is not a terminal. The signed trusted comment reads
"dorvan-builder <version> <archive name>": the updater refuses an archive whose comment
names another version than the manifest that offers it. The manifest holds the
version, the notes, `pub_date` (now, in UTC, unless `--pub-date` is given) and
the platform entry (`linux-x86_64` unless `--platform` says otherwise) with the
archive's URL and the signature file's text in Base64.

Before it signs, the tool refuses an archive that the updater would refuse:
every entry under one top folder (no `..`, no absolute name, no device or
FIFO, no link that is absolute or climbs with `..`); in that folder the executable
`dorvan-builder` (a regular file with its executable bit) and the two modules
it loads (regular files); and the bundle record `.dorvan-bundle`, a UTF-8
text of exactly two lines, `identifier=<the application's identifier>` and
`version=<the release version>`, which must be the version given here.
"""
import argparse
import base64
import datetime
import json
import os
import pathlib
import re
import subprocess
import sys
import tarfile
import tempfile
import zlib

SEMVER = re.compile(r"^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)"
                    r"(?:-[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$")


ROOT = pathlib.Path(__file__).resolve().parents[1]
EXECUTABLE = "dorvan-builder"
# The modules the executable loads from beside it (app/module.h), the HTTP
# module those load beside them (src/platform/http_module.h), and the one the
# webview loads into its web processes (services/updater/bundle.h).
MODULES = ("libdorvan-builder.so", "libdorvan-builder-reporter.so", "libdorvan-builder-http.so",
           "web-process/libdorvan-builder-web.so")
RECORD = ".dorvan-bundle"
RECORD_LIMIT = 4096
U64_MAX = 2**64 - 1


def parse_version(text: str) -> str | None:
    """The version as the application reads it, or None."""
    if not SEMVER.match(text):
        return None
    if any(int(n) > U64_MAX for n in text.split("+")[0].split("-")[0].split(".")):
        return None
    return text


def app_identifier() -> str:
    return json.loads((ROOT / "config" / "app.json").read_text(encoding="utf-8"))["identity"]["identifier"]


def check_archive(archive: pathlib.Path, version: str, identifier: str) -> None:
    """Raises SystemExit with the reason when the updater would refuse the archive."""
    def refuse(why: str):
        raise SystemExit(f"make_release: {archive} is not a release bundle: {why}")

    try:
        with tarfile.open(archive, "r:gz") as tar:
            members = tar.getmembers()
            # The last entry of a name wins, as when the archive is unpacked.
            entries: dict[str, tarfile.TarInfo] = {}
            top = None
            for m in members:
                name = m.name
                if name.startswith("/"):
                    refuse(f"the entry `{name}` has an absolute name")
                parts = [p for p in name.split("/") if p not in ("", ".")]
                if not parts:
                    refuse(f"the entry `{name}` names no file")
                if ".." in parts:
                    refuse(f"the entry `{name}` leads out of the bundle")
                if name.split("/")[0] in ("", ".", ".."):
                    refuse(f"the entry `{name}` is not inside a top folder")
                if top is None:
                    top = parts[0]
                elif parts[0] != top:
                    refuse(f"more than one top folder (`{top}`, `{parts[0]}`)")
                rest = "/".join(parts[1:])
                if not rest:
                    if not m.isdir():
                        refuse(f"the top entry `{name}` is not a folder")
                    continue
                if not (m.isfile() or m.isdir() or m.issym() or m.islnk()):
                    refuse(f"the entry `{name}` is neither a file, a folder nor a link")
                # A link may name a place beside it or below, never above:
                # links that climb could lead out through one another.
                if m.issym() and (m.linkname.startswith("/") or ".." in m.linkname.split("/")):
                    refuse(f"the link `{name}` leads out of the bundle")
                if m.islnk():
                    target = [p for p in m.linkname.split("/") if p not in ("", ".")]
                    if m.linkname.startswith("/") or ".." in target or not target or target[0] != top:
                        refuse(f"the hard link `{name}` leads out of the bundle")
                entries[rest] = m
            if top is None:
                refuse("the archive is empty")

            for name in (EXECUTABLE, *MODULES, RECORD):
                m = entries.get(name)
                if m is None:
                    refuse(f"`{name}` is missing in the top folder `{top}`")
                if not m.isfile():
                    refuse(f"`{name}` in the top folder `{top}` is not a regular file")
            if not entries[EXECUTABLE].mode & 0o100:
                refuse(f"`{EXECUTABLE}` in the top folder `{top}` is not executable")
            record_entry = entries[RECORD]
            if record_entry.size > RECORD_LIMIT:
                refuse(f"the bundle record is larger than {RECORD_LIMIT} bytes")
            record_file = tar.extractfile(record_entry)
            record_bytes = record_file.read(RECORD_LIMIT + 1) if record_file else b""
    except (tarfile.TarError, OSError, EOFError, zlib.error) as e:
        refuse(f"not a gzip tar archive ({e})")

    try:
        record = record_bytes.decode("utf-8")
    except UnicodeDecodeError:
        refuse("the bundle record is not UTF-8 text")
    lines = record.split("\n")
    if "\r" in record or len(lines) != 3 or lines[2] != "" or not lines[0].startswith("identifier=") \
            or not lines[1].startswith("version="):
        refuse("the bundle record is not the two lines `identifier=...` and `version=...`")
    named = lines[0][len("identifier="):]
    if named != identifier:
        refuse(f"the bundle record names `{named}`, not `{identifier}`")
    recorded = lines[1][len("version="):]
    if parse_version(recorded) is None:
        refuse(f"the bundle record's version `{recorded}` is not a semantic version")
    if recorded != version:
        refuse(f"the bundle record says version `{recorded}`, the release is `{version}`")


def sign(archive: pathlib.Path, secret_key: pathlib.Path, trusted_comment: str, legacy: bool) -> str:
    with tempfile.TemporaryDirectory(prefix="dorvan-release-") as tmp:
        sig = pathlib.Path(tmp) / "archive.minisig"
        cmd = ["minisign", "-S", "-s", str(secret_key), "-m", str(archive), "-x", str(sig),
               "-t", trusted_comment]
        if legacy:
            cmd.append("-l")
        done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            raise SystemExit(f"make_release: minisign could not sign {archive}: {done.stderr.strip()}")
        return base64.b64encode(sig.read_bytes()).decode("ascii")


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--archive", required=True, type=pathlib.Path, help="the release bundle archive (.tar.gz)")
    p.add_argument("--secret-key", required=True, type=pathlib.Path, help="minisign secret key file")
    p.add_argument("--version", required=True, help="the release version (semantic version)")
    p.add_argument("--url", required=True, help="where the update service serves the archive")
    p.add_argument("--notes", default="", help="release notes")
    p.add_argument("--pub-date", help="RFC 3339 publication date (default: now)")
    p.add_argument("--platform", default="linux-x86_64", help="platform key of the manifest entry")
    p.add_argument("--legacy", action="store_true", help="sign the data itself instead of its BLAKE2b hash")
    p.add_argument("--out", required=True, type=pathlib.Path, help="manifest file to write")
    args = p.parse_args()

    version = args.version[1:] if args.version.startswith("v") else args.version
    if parse_version(version) is None:
        raise SystemExit(f"make_release: `{args.version}` is not a semantic version")
    if not args.archive.is_file():
        raise SystemExit(f"make_release: no archive at {args.archive}")
    if not args.secret_key.is_file():
        raise SystemExit(f"make_release: no secret key at {args.secret_key}")
    check_archive(args.archive, version, app_identifier())
    pub_date = args.pub_date or datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")

    signature = sign(args.archive, args.secret_key,
                     f"dorvan-builder {version} {args.archive.name}", args.legacy)
    manifest = {
        "version": version,
        "notes": args.notes,
        "pub_date": pub_date,
        "platforms": {args.platform: {"url": args.url, "signature": signature}},
    }
    tmp = args.out.with_name(args.out.name + ".tmp")
    tmp.write_text(json.dumps(manifest, indent=2) + "\n")
    os.replace(tmp, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
