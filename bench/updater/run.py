#!/usr/bin/env python3
"""Update benchmark: a release archive (200 MiB by default) served over HTTPS
on loopback, the updater's steps against the public tools in the same run.

- download + verification: `dorvan_update_bench download` (stream into a
  file beside the bundle, hashing as it arrives, check the minisign
  signature) against `curl -o <file>` followed by `minisign -V` on that file.
  Goal: at most 1.1 times.
- extraction: `dorvan_update_bench extract` against `tar -xzf`. Goal: at most
  1.2 times.
- install, durable on the disk: `dorvan_update_bench install` (unpack beside
  the bundle, sync the file system, swap, sync the folder, remove the old
  bundle) against `tar -xzf` into a fresh folder followed by `sync -f` of it.
  Goal: at most 1.2 times (the sync costs no more than the floor's own).
- peak memory of a whole update (`dorvan_update_bench update`: download,
  verify, install into a bundle folder) against the same program idle
  (`dorvan_update_bench idle`: its HTTP client made, nothing fetched). Goal:
  at most 64 MiB above idle, whatever the archive's size.

The programs run alternately, the order flipping every round; medians are
reported. Standard library only, plus the openssl, minisign, curl and tar
commands.
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
SERVER = HERE.parent.parent / "services" / "updater" / "testing" / "update_server.py"
MIB = 1024 * 1024


def make_archive(root: pathlib.Path, size_mib: int) -> pathlib.Path:
    """A bundle of one top folder: a few large files of random bytes (which
    gzip cannot shrink, so the archive is about `size_mib`) and many small
    text files."""
    bundle = root / "src" / "dorvan-builder"
    (bundle / "lib").mkdir(parents=True)
    (bundle / "share").mkdir()
    small = 2000 if size_mib >= 50 else 50
    text = ("brick " * 200).encode()
    for i in range(small):
        (bundle / "share" / f"asset-{i:05}.txt").write_bytes(text + str(i).encode())
    remaining = size_mib * MIB
    i = 0
    while remaining > 0:
        n = min(remaining, 32 * MIB)
        with open(bundle / "lib" / f"part-{i}.bin", "wb") as f:
            f.write(os.urandom(n))
        remaining -= n
        i += 1
    (bundle / "dorvan-builder").write_text("#!/bin/sh\n")
    (bundle / "dorvan-builder").chmod(0o755)
    archive = root / "release.tar.gz"
    subprocess.run(["tar", "-C", str(root / "src"), "-czf", str(archive), "dorvan-builder"], check=True)
    shutil.rmtree(root / "src")
    return archive


def timed(cmd, **kw) -> float:
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.perf_counter() - start


def report(name, ours, peer, goal):
    mo, mp = statistics.median(ours), statistics.median(peer)
    ratio = mo / mp if mp > 0 else float("inf")
    print(f"{name}: ours median {mo:.3f}s (min {min(ours):.3f}), peer median {mp:.3f}s (min {min(peer):.3f}), "
          f"ratio {ratio:.2f} (goal <= {goal})")
    return ratio <= goal, {"ours": ours, "peer": peer, "ratio": ratio}


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bench", required=True, help="the dorvan_update_bench program")
    p.add_argument("--size-mib", type=int, default=200)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--check", action="store_true", help="exit with status 1 when a goal is missed")
    p.add_argument("--json", help="write every measurement here")
    args = p.parse_args()

    with tempfile.TemporaryDirectory(prefix="dorvan-update-bench-") as tmp:
        root = pathlib.Path(tmp)
        archive = make_archive(root, args.size_mib)
        size = archive.stat().st_size
        print(f"archive: {size / MIB:.1f} MiB")
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", str(root / "k.pub"), "-s", str(root / "k.key")],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["minisign", "-S", "-s", str(root / "k.key"), "-m", str(archive), "-x",
                        str(root / "release.minisig")], check=True, stdout=subprocess.DEVNULL)
        import base64
        (root / "pub.b64").write_text(base64.b64encode((root / "k.pub").read_bytes()).decode())
        (root / "sig.b64").write_text(base64.b64encode((root / "release.minisig").read_bytes()).decode())
        cert, key = root / "cert.pem", root / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
        (root / "routes.json").write_text(json.dumps({"/release.tar.gz": {"body_file": str(archive)}}))
        server = subprocess.Popen([sys.executable, str(SERVER), "--cert", str(cert), "--key", str(key),
                                   "--routes", str(root / "routes.json"), "--log", os.devnull],
                                  stdout=subprocess.PIPE, text=True)
        try:
            port = int(server.stdout.readline())
            url = f"https://127.0.0.1:{port}/release.tar.gz"
            fetch_args = ["--url", url, "--ca", str(cert), "--pubkey-b64", str(root / "pub.b64"),
                          "--signature-b64", str(root / "sig.b64")]
            bundle = root / "opt" / "dorvan-builder"
            idle = subprocess.run([args.bench, "idle", "--ca", str(cert)], check=True, capture_output=True, text=True)
            idle_rss = json.loads(idle.stdout)["peak_rss"]
            ours_dl, peer_dl, ours_x, peer_x, rss = [], [], [], [], []
            ours_i, peer_i = [], []
            for r in range(args.runs):
                order = [0, 1] if r % 2 == 0 else [1, 0]
                for which in order:
                    if which == 0:
                        bundle.mkdir(parents=True)
                        ours_dl.append(timed([args.bench, "download", *fetch_args, "--bundle", str(bundle)]))
                        shutil.rmtree(root / "opt")
                    else:
                        fetched = root / "fetched.tar.gz"
                        t = timed(["curl", "-s", "--fail", "--cacert", str(cert), "-o", str(fetched), url])
                        t += timed(["minisign", "-V", "-q", "-p", str(root / "k.pub"), "-m", str(fetched),
                                    "-x", str(root / "release.minisig")])
                        fetched.unlink()
                        peer_dl.append(t)
                for which in order:
                    out = root / "out"
                    out.mkdir()
                    if which == 0:
                        ours_x.append(timed([args.bench, "extract", "--archive", str(archive), "--into", str(out)]))
                    else:
                        peer_x.append(timed(["tar", "-xzf", str(archive), "-C", str(out)]))
                    shutil.rmtree(out)
                for which in order:
                    if which == 0:
                        bundle.mkdir(parents=True)
                        (bundle / "old").write_bytes(b"old")
                        ours_i.append(timed([args.bench, "install", "--archive", str(archive), "--bundle", str(bundle)]))
                        shutil.rmtree(root / "opt")
                    else:
                        out = root / "out"
                        out.mkdir()
                        peer_i.append(timed(["tar", "-xzf", str(archive), "-C", str(out)]) +
                                      timed(["sync", "-f", str(out)]))
                        shutil.rmtree(out)
                bundle.mkdir(parents=True)
                done = subprocess.run([args.bench, "update", *fetch_args, "--bundle", str(bundle)], check=True,
                                      capture_output=True, text=True)
                rss.append(json.loads(done.stdout)["peak_rss"])
                if not (bundle / "dorvan-builder").exists():
                    raise SystemExit("update: the bundle was not replaced")
                shutil.rmtree(root / "opt")
        finally:
            server.terminate()
            server.wait()

        ok_dl, dl = report("download+verify vs curl + minisign -V", ours_dl, peer_dl, 1.1)
        ok_x, x = report("extraction vs tar -xzf", ours_x, peer_x, 1.2)
        ok_i, inst = report("durable install vs tar -xzf + sync -f", ours_i, peer_i, 1.2)
        peak = max(rss)
        budget = idle_rss + 64 * MIB
        ok_m = peak <= budget
        print(f"peak memory of a whole update: {peak / MIB:.1f} MiB, idle {idle_rss / MIB:.1f} MiB, "
              f"{(peak - idle_rss) / MIB:.1f} MiB above idle (goal <= 64 MiB above idle)")
        if args.json:
            pathlib.Path(args.json).write_text(json.dumps({"archive_bytes": size, "download": dl, "extract": x, "install": inst,
                                                           "peak_rss": rss, "idle_rss": idle_rss}, indent=2))
        if args.check and not (ok_dl and ok_x and ok_i and ok_m):
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
