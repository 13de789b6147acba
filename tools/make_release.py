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
import tempfile

SEMVER = re.compile(r"^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)"
                    r"(?:-[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$")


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
    if not SEMVER.match(version):
        raise SystemExit(f"make_release: `{args.version}` is not a semantic version")
    if not args.archive.is_file():
        raise SystemExit(f"make_release: no archive at {args.archive}")
    if not args.secret_key.is_file():
        raise SystemExit(f"make_release: no secret key at {args.secret_key}")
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
