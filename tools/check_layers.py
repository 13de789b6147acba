#!/usr/bin/env python3
"""Checks that every include in the program's sources points down the house.

The floors, top to bottom:
  4  app/                        the composition root
  3  services/                   the services, registered as plugins
  2  src/shell, src/bridge, src/pointer_lock, src/storage_migration, src/lib
  1  src/platform, src/url       the layers over the system and the URL library

A file may include its own floor and the floors below it, never one above.
Within services/, the crash room reaches the reporting client through its
public header only, and the reporting room knows nothing of the crash room.
Toolkit and webview headers appear only in src/shell/gtk/ and src/platform/.

Prints one line per upward include and exits 1 when there is any.
  tools/check_layers.py [--root <repository>]
"""

import argparse
import pathlib
import re
import sys

FLOORS = [
    ("app/", 4),
    ("services/", 3),
    ("src/shell/", 2),
    ("src/bridge/", 2),
    ("src/pointer_lock/", 2),
    ("src/storage_migration/", 2),
    ("src/lib/", 2),
    ("src/platform/", 1),
    ("src/url/", 1),
]

# Include roots: "services/x.h" and "app/x.h" resolve from the repository,
# everything else ("shell/app.h") from src/.
INCLUDE = re.compile(r'^\s*#\s*include\s+([<"])([^>"]+)[>"]', re.MULTILINE)
TOOLKIT = re.compile(r"^(gtk|gdk|webkit2?|webkitgtk[^/]*|jsc|libsoup[^/]*|X11|wayland-[a-z-]+\.h)(/|$)")
TOOLKIT_ROOMS = ("src/shell/gtk/", "src/platform/")
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".c")


def floor_of(path: str):
    for prefix, level in FLOORS:
        if path.startswith(prefix):
            return prefix, level
    return None, None


def target_of(name: str):
    if name.startswith(("app/", "services/")):
        return name
    return "src/" + name


def is_test(path: str) -> bool:
    stem = pathlib.PurePosixPath(path).stem
    return stem.endswith(("_test", "_fake")) or "/testing/" in path or stem.startswith("test_")


def room_rule(source: str, target: str):
    """Rules between rooms of the services floor."""
    if source.startswith("services/reporting/") and target.startswith("services/crash/"):
        return "the reporting room does not know the crash room"
    if (
        source.startswith("services/crash/")
        and target.startswith("services/reporting/")
        and target != "services/reporting/client.h"
        and not is_test(source)
    ):
        return "the crash room uses the reporting client through services/reporting/client.h only"
    return None


def check(root: pathlib.Path) -> list[str]:
    faults = []
    for top in ("app", "services", "src"):
        for file in sorted((root / top).rglob("*")):
            if file.suffix not in SOURCES or not file.is_file():
                continue
            source = file.relative_to(root).as_posix()
            _, level = floor_of(source)
            if level is None:
                continue
            text = file.read_text(encoding="utf-8", errors="replace")
            for match in INCLUDE.finditer(text):
                line = text.count("\n", 0, match.start()) + 1
                bracket, name = match.groups()
                where = f"{source}:{line}: #include {bracket}{name}{'>' if bracket == '<' else chr(34)}"
                if bracket == "<":
                    if TOOLKIT.match(name) and not source.startswith(TOOLKIT_ROOMS):
                        faults.append(f"{where}: toolkit headers belong in src/shell/gtk/ or src/platform/")
                    continue
                target = target_of(name)
                if not (root / target).exists():
                    continue  # generated or beside the file
                prefix, target_level = floor_of(target)
                if target_level is not None and target_level > level:
                    faults.append(f"{where}: {source.split('/')[0]}/ includes {prefix}, a floor above it")
                    continue
                rule = room_rule(source, target)
                if rule:
                    faults.append(f"{where}: {rule}")
    return faults


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default=pathlib.Path(__file__).resolve().parent.parent, type=pathlib.Path)
    args = parser.parse_args()
    faults = check(args.root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) point up the house", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
