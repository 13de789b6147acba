#!/usr/bin/env python3
"""Checks the Linux desktop entry: valid by desktop-file-validate, and in
agreement with the application's build-time configuration.

usage: check_desktop_entry.py DESKTOP_FILE APP_CONFIG_JSON [VALIDATOR]

The validator (default: desktop-file-validate) must report no error and no
warning (hints are allowed). The entry must then launch the packaged
executable with the URL argument, show the product name and the packaged
icon, match the window class of the application id, and claim every URL
scheme that the deep-link block registers.
"""

import json
import pathlib
import shlex
import subprocess
import sys


def read_entry(path):
    """Returns the keys of the [Desktop Entry] group (no localised keys)."""
    group = None
    entry = {}
    for raw in path.read_text(encoding="utf-8").splitlines():
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("[") and line.endswith("]"):
            group = line[1:-1]
            continue
        if group == "Desktop Entry" and "=" in line:
            key, value = line.split("=", 1)
            entry[key.strip()] = value.strip()
    return entry


def list_value(value):
    return [item for item in value.split(";") if item]


def problems(entry, config):
    identity = config["identity"]
    package = config["package"]
    schemes = config["plugins"]["deep-link"]["desktop"]["schemes"]

    found = []

    def expect(key, wanted):
        if entry.get(key) != wanted:
            found.append(f"{key}={entry.get(key)!r}, expected {wanted!r}")

    expect("Type", "Application")
    expect("Name", identity["productName"])
    expect("Comment", package["description"])
    expect("Icon", package["packageName"])
    # Desktops match running windows to their entry by the X11 window class,
    # which GTK takes from the application id.
    expect("StartupWMClass", identity["identifier"])

    exec_words = shlex.split(entry.get("Exec", ""))
    if not exec_words or exec_words[0] != package["packageName"]:
        found.append(f"Exec={entry.get('Exec')!r} does not start {package['packageName']!r}")
    elif "%u" not in exec_words[1:] and "%U" not in exec_words[1:]:
        found.append("Exec passes no URL (%u), so scheme links would arrive empty")

    mime_types = list_value(entry.get("MimeType", ""))
    for scheme in schemes:
        if f"x-scheme-handler/{scheme}" not in mime_types:
            found.append(f"MimeType lacks x-scheme-handler/{scheme}")
    if "Game" not in list_value(entry.get("Categories", "")):
        found.append("Categories lacks Game")
    return found


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.strip().splitlines()[3], file=sys.stderr)
        return 2
    desktop_file = pathlib.Path(argv[1])
    config = json.loads(pathlib.Path(argv[2]).read_text(encoding="utf-8"))
    validator = argv[3] if len(argv) == 4 else "desktop-file-validate"

    result = subprocess.run([validator, str(desktop_file)], capture_output=True, text=True)
    report = (result.stdout + result.stderr).strip()
    serious = [line for line in report.splitlines() if "error:" in line or "warning:" in line]
    if result.returncode != 0 or serious:
        print(f"FAIL: {validator} rejects {desktop_file}:\n{report}", file=sys.stderr)
        return 1

    found = problems(read_entry(desktop_file), config)
    if found:
        print("FAIL: " + "\n      ".join(found), file=sys.stderr)
        return 1
    print(f"ok: {desktop_file.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
