#!/usr/bin/env python3
"""Memory of the whole process tree at the hosted page: the application
against the floor program doing the same work in the same session.

Both programs start on a page of their own custom scheme that replaces itself
with the hosted page of the harness (tests/harness/hosted.py), each with a
fresh HOME, under the same Xvfb and with WebKit's default sandbox. Once the
hosted page has loaded and the tree has settled, the proportional set size
(PSS, from /proc/<pid>/smaps_rollup) of the program and every descendant
(web, network and GPU processes, their sandbox helpers and D-Bus proxies, and
the application's crash reporter) is summed.

The hosted page is measured twice (--pages): "blank", the harness's page with
no script of its own, where the floor's web process runs no script at all
and the application's runs only its page bridge's; and "scripted", the same
page running game_page.js (a web game's first seconds in miniature) in both
programs, so that the script engine's own start is paid on both sides, as it
is for any hosted page that has script.

Every round measures every page and renderer setting (--renderers: "default", each
program's own choice, and "gl" and "cairo" forced on both, the like-for-like
rows), the two programs alternating within a setting and the order flipping
every round. The harness builds each program's environment itself, so the
renderer is handed to it as one of the variables it adds, not through this
process's environment.

    python3 bench/memory/run.py --app build-test/app/dorvan-builder \\
        --floor build-test/bench/memory/dorvan_memory_floor
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "harness"))
sys.path.insert(0, str(ROOT / "bench"))

from app import App, Display, Profile, descendants  # noqa: E402
from hosted import HostedOrigins  # noqa: E402
from renderers import RENDERERS, parse_renderers, renderer_env, renderer_title  # noqa: E402

HOSTED = "https://vantoro.app/"
# The application's test build writes the probe line, the floor the bare one.
READY = r"^(?:probe: )?load-finished https://vantoro\.app/$"
# The roles a process of either tree plays, in the order the rows print.
ROLES = ("main", "reporter", "web", "network", "gpu", "sandbox", "dbus-proxy", "other")


def tree(root: int) -> list[int]:
    return [root] + descendants(root)


def rollup_kib(pid: int) -> dict[str, int]:
    out: dict[str, int] = {}
    try:
        for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            key, _, value = line.partition(":")
            if value.strip().endswith("kB"):
                out[key] = int(value.split()[0])
    except OSError:
        pass
    return out


def pss_kib(pid: int) -> int:
    return rollup_kib(pid).get("Pss", 0)


def uss_kib(pid: int) -> int:
    """Memory that only this process maps. Unlike PSS it does not move with
    what other programs on the machine map of the same libraries."""
    r = rollup_kib(pid)
    return r.get("Private_Clean", 0) + r.get("Private_Dirty", 0)


def comm(pid: int) -> str:
    try:
        return pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"


def is_reporter(pid: int) -> bool:
    try:
        return b"--crash-reporter-server=" in pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return False


def role(pid: int, root: int) -> str:
    if pid == root:
        return "main"
    # The crash reporter: the application's own executable started with the
    # reporter argument.
    if is_reporter(pid):
        return "reporter"
    name = comm(pid)
    for prefix, found in (("WebKitWebProces", "web"), ("WebKitNetworkPr", "network"), ("WebKitGPUProces", "gpu"),
                          ("bwrap", "sandbox"), ("xdg-dbus-proxy", "dbus-proxy")):
        if name.startswith(prefix):
            return found
    return "other"


def smaps_groups(pid: int) -> dict[str, int]:
    """PSS in KiB of one process by mapping: each file by its name, the heap,
    the main thread's stack and anonymous memory (which holds the other
    threads' stacks, the allocator's arenas and the GL and toolkit caches)."""
    groups: collections.Counter[str] = collections.Counter()
    name = "?"
    try:
        text = pathlib.Path(f"/proc/{pid}/smaps").read_text()
    except OSError:
        return {}
    for line in text.splitlines():
        head = line.split(None, 5)
        if head and "-" in head[0] and len(head) >= 5 and ":" not in head[0]:
            path = head[5].strip() if len(head) > 5 else ""
            name = os.path.basename(path) if path.startswith("/") else (path or "[anon]")
        elif line.startswith("Pss:"):
            groups[name] += int(line.split()[1])
    return dict(groups)


def renderer_of(pid: int) -> str | None:
    """GSK_RENDERER as the process was started with it."""
    try:
        for item in pathlib.Path(f"/proc/{pid}/environ").read_bytes().split(b"\0"):
            if item.startswith(b"GSK_RENDERER="):
                return item.split(b"=", 1)[1].decode(errors="replace")
    except OSError:
        pass
    return None


# The script each page setting has the hosted page run.
PAGES = {"blank": "", "scripted": (pathlib.Path(__file__).resolve().parent / "game_page.js").read_text()}


def parse_pages(text: str) -> list[str]:
    pages = [p.strip() for p in text.split(",") if p.strip()]
    unknown = [p for p in pages if p not in PAGES]
    if unknown or not pages:
        raise argparse.ArgumentTypeError(f"pages are {', '.join(PAGES)}; not {', '.join(unknown) or 'none'}")
    return pages


def measure(display: Display, hosted: HostedOrigins, name: str, binary: str, renderer: str, settle: float,
            detail: bool) -> dict:
    profile = Profile()
    env = renderer_env(dict(hosted.app_environment(), DORVAN_FLOOR_TARGET=HOSTED), renderer)
    app = App(display, profile, extra_env=env, binary=binary)
    try:
        app.wait_for(READY, 120)
        time.sleep(settle)
        root = app.proc.pid
        # The harness builds the program's environment itself: what this
        # process's environment holds never reaches it, so check that the
        # setting did.
        if renderer_of(root) != RENDERERS[renderer]:
            raise RuntimeError(f"{name} runs with GSK_RENDERER={renderer_of(root)}, "
                               f"not as the setting {renderer!r} wants")
        pids = tree(root)
        sizes = {pid: pss_kib(pid) for pid in pids}
        roles: collections.Counter[str] = collections.Counter()
        for pid, size in sizes.items():
            if size > 0:
                roles[role(pid, root)] += size
        reading = {
            "pss_mib": sum(sizes.values()) / 1024,
            "uss_mib": sum(uss_kib(pid) for pid in pids) / 1024,
            "roles_mib": {r: kib / 1024 for r, kib in roles.items()},
            "reporters": sum(1 for pid in pids if pid != root and is_reporter(pid)),
            "processes": len([p for p in pids if sizes[p] > 0]),
            "by_name": sorted(((comm(p), round(s / 1024, 1)) for p, s in sizes.items() if s > 0),
                              key=lambda x: -x[1]),
        }
        if detail:
            by_role: dict[str, collections.Counter[str]] = {}
            for pid in pids:
                by_role.setdefault(role(pid, root), collections.Counter()).update(smaps_groups(pid))
            reading["smaps_kib"] = {r: dict(groups) for r, groups in by_role.items()}
        return reading
    finally:
        app.stop()
        profile.cleanup()


def print_mappings(r: str, found: dict[str, list[dict]], rows: int = 20) -> None:
    """The mappings of one role's processes whose PSS differs most between
    the two programs (mean over the runs)."""
    mean: dict[str, dict[str, float]] = {}
    for name in found:
        total: collections.Counter[str] = collections.Counter()
        for x in found[name]:
            total.update(x["smaps_kib"].get(r, {}))
        mean[name] = {k: v / len(found[name]) for k, v in total.items()}
    keys = set(mean["app"]) | set(mean["floor"])
    if not keys:
        return
    print(f"    {r} processes by mapping (mean KiB PSS): app, floor, difference")
    for k in sorted(keys, key=lambda k: -abs(mean["app"].get(k, 0) - mean["floor"].get(k, 0)))[:rows]:
        a, f = mean["app"].get(k, 0), mean["floor"].get(k, 0)
        print(f"      {k[:48]:48}{a:9.0f}{f:9.0f}{a - f:+9.0f}")


def report(page: str, renderer: str, found: dict[str, list[dict]], goal: float, detail: bool) -> tuple[dict, bool]:
    totals = {name: [r["pss_mib"] for r in found[name]] for name in found}
    medians = {name: statistics.median(values) for name, values in totals.items()}
    ratio = medians["app"] / medians["floor"]
    paired = statistics.median(a / f for a, f in zip(totals["app"], totals["floor"]))
    met = ratio <= goal
    print(f"  {page} page, {renderer}: {renderer_title(renderer)}")
    for name in ("app", "floor"):
        values = totals[name]
        print(f"    {name:6} median {medians[name]:7.1f} MiB PSS (min {min(values):.1f}, max {max(values):.1f}), "
              f"{found[name][-1]['processes']} processes: "
              + ", ".join(f"{n} {s}" for n, s in found[name][-1]["by_name"]))
    print(f"    {'role':11}" + "".join(f"{name:>9}" for name in ("app", "floor", "app-floor")))
    for r in ROLES:
        row = {name: statistics.median(x["roles_mib"].get(r, 0.0) for x in found[name]) for name in found}
        if row["app"] or row["floor"]:
            print(f"    {r:11}{row['app']:9.1f}{row['floor']:9.1f}{row['app'] - row['floor']:+9.1f}")
    uss = {name: statistics.median(x["uss_mib"] for x in found[name]) for name in found}
    print(f"    private memory (USS) median: app {uss['app']:.1f} MiB, floor {uss['floor']:.1f} MiB, "
          f"ratio {uss['app'] / uss['floor']:.3f}")
    reporters = [x["reporters"] for x in found["app"]]
    print(f"    crash reporter processes in the application's tree per run: {reporters}")
    print(f"    median ratio app/floor: {ratio:.3f} (goal <= {goal}: {'met' if met else 'MISSED'}), "
          f"median of paired ratios {paired:.3f}, per round "
          + " ".join(f"{a / f:.3f}" for a, f in zip(totals["app"], totals["floor"])))
    if detail:
        for r in ("main", "web", "network", "reporter"):
            print_mappings(r, found)
    return {"gsk_renderer": RENDERERS[renderer], "pss_mib": totals, "median_ratio": ratio,
            "paired_median_ratio": paired, "goal": goal, "goal_met": met, "readings": found}, met


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--app", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--runs", type=int, default=3, help="measured rounds (default 3)")
    ap.add_argument("--settle", type=float, default=5.0, help="seconds between the hosted page and the reading")
    ap.add_argument("--renderers", type=parse_renderers, default=list(RENDERERS),
                    help="renderer settings, comma-separated: default (each program's own choice), gl, cairo "
                         "(forced on both); default: all three")
    ap.add_argument("--pages", type=parse_pages, default=list(PAGES),
                    help="hosted pages, comma-separated: blank (no script of its own), scripted (game_page.js); "
                         "default: both")
    ap.add_argument("--goal", type=float, default=1.1, help="for the default rows (default 1.1)")
    ap.add_argument("--like-goal", type=float, default=1.03,
                    help="for the rows with the same renderer on both (default 1.03)")
    ap.add_argument("--detail", action="store_true",
                    help="also read every process's mappings and print, per role, where the programs differ most")
    ap.add_argument("--check", action="store_true", help="exit with status 1 when a goal is missed")
    ap.add_argument("--json", help="file for every measurement")
    args = ap.parse_args()
    if args.runs < 1:
        ap.error("--runs must be at least 1")

    programs = {"app": os.path.abspath(args.app), "floor": os.path.abspath(args.floor)}
    display = Display()
    settings = [(page, renderer) for page in args.pages for renderer in args.renderers]
    results = {setting: {"app": [], "floor": []} for setting in settings}
    try:
        with HostedOrigins() as hosted:
            # Every round measures every setting, so that drift in the shared
            # machine's load falls on all rows alike.
            for round_ in range(args.runs):
                order = ["app", "floor"] if round_ % 2 == 0 else ["floor", "app"]
                for page, renderer in settings:
                    hosted.set_script(PAGES[page])
                    for name in order:
                        results[(page, renderer)][name].append(
                            measure(display, hosted, name, programs[name], renderer, args.settle, args.detail))
    finally:
        display.stop()

    print(f"PSS of the process tree at the hosted page, {args.runs} alternated rounds, settle {args.settle} s")
    out, all_met = {}, True
    for page, renderer in settings:
        goal = args.goal if RENDERERS[renderer] is None else args.like_goal
        out[f"{page}/{renderer}"], met = report(page, renderer, results[(page, renderer)], goal, args.detail)
        all_met = all_met and met
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({"runs": args.runs, "settings": out}, indent=2))
    return 1 if args.check and not all_met else 0


if __name__ == "__main__":
    sys.exit(main())
