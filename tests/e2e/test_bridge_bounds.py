"""What a page sends through the bridge, in the real webview: floods of
command names that name nothing leave the host's memory as it was, from the
top document and from a frame of another origin, and strings arrive whole
whatever they end in."""

import json
import pathlib
import sys
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "harness"))

from app import App, HostTestCase  # noqa: E402
from hosted import HostedOrigins  # noqa: E402
from pages import page_script  # noqa: E402


def rss_mib(pid: int) -> float:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


# Each frame floods when the test says so and reports what it got back: the
# calls whose answer was not the refusal of a name the tables do not list.
FLOOD = r"""
const who = window.top === window ? "top" : "frame";
const refusal = (name) => "Command " + name + " not allowed by ACL";
async function flood(names) {
  let wrong = 0, sample = null;
  const batch = 16;
  for (let i = 0; i < names.length; i += batch) {
    const part = names.slice(i, i + batch);
    const got = await Promise.all(part.map((n) => call(n, {})));
    got.forEach((r, k) => {
      if (r.ok || r.error !== refusal(part[k])) {
        wrong++;
        sample = sample || JSON.stringify(r).slice(0, 200);
      }
    });
  }
  return { calls: names.length, wrong, sample };
}
const huge = (tag, i) => (tag + "-" + i + "-").padEnd(1 << 20, "q");
const kibi = (tag, i) => (tag + "-" + i + "-").padEnd(1024, "k");
if (who === "top") {
  const f = document.createElement("iframe");
  f.src = "https://other.test/frame";
  document.body.appendChild(f);
}
// Warm up the way every large call goes, then wait for the test's measure.
const warm = await flood(Array.from({ length: 8 }, (_, i) => huge(who + "-warm", i)));
await report({ who, step: "warm", warm, app: who === "top" ? await call("plugin:app|name", {}) : null });
// The other frame's flood may take longer than one wait.
for (;;) {
  try { await waitFor(who + "-flood"); break; } catch {}
}
const out = { who, step: "flooded", hashes: {} };
for (const hash of ["#one", "#two", "#three", "#four"]) {
  location.hash = hash;
  out.hashes[hash] = await flood(Array.from({ length: 256 }, (_, i) => huge(who + hash, i)));
}
location.hash = "#kibi";
out.kibi = await flood(Array.from({ length: 1000 }, (_, i) => kibi(who, i)));
out.after = await call("plugin:app|name", {});
await report(out);
"""


class BridgeBoundsTest(HostTestCase):

    def start(self, hosted, script):
        hosted.set_script(page_script(script))
        app = App(self.display, self.profile, extra_env=hosted.app_environment())
        self.addCleanup(app.stop)
        return app

    def test_floods_of_names_that_name_nothing_leave_the_host_memory_as_it_was(self):
        with HostedOrigins() as hosted:
            app = self.start(hosted, FLOOD)
            warm = {}
            while len(warm) < 2:
                r = hosted.next_report(180)["report"]
                self.assertNotIn("script_error", r)
                warm[r["who"]] = r
            for who in ("top", "frame"):
                self.assertEqual(warm[who]["warm"]["wrong"], 0, warm[who])
            self.assertTrue(warm["top"]["app"]["ok"], warm["top"])
            time.sleep(2)
            before = rss_mib(app.proc.pid)
            peak = before
            for who in ("top", "frame"):
                hosted.signal(who + "-flood")
                deadline = time.monotonic() + 600
                while True:
                    try:
                        r = hosted.next_report(5)["report"]
                        break
                    except Exception:
                        peak = max(peak, rss_mib(app.proc.pid))
                        self.assertLess(time.monotonic(), deadline, "no report from " + who)
                self.assertNotIn("script_error", r)
                self.assertEqual(r["who"], who)
                for hash, got in r["hashes"].items():
                    self.assertEqual(got, {"calls": 256, "wrong": 0, "sample": None}, f"{who} {hash}")
                self.assertEqual(r["kibi"], {"calls": 1000, "wrong": 0, "sample": None}, who)
                if who == "top":
                    self.assertTrue(r["after"]["ok"], r["after"])
                else:
                    self.assertEqual(r["after"], {"ok": False, "error": "Command plugin:app|name not allowed by ACL"})
            time.sleep(3)
            after = rss_mib(app.proc.pid)
            print(f"main process RSS: {before:.1f} MiB before, {after:.1f} MiB after, {peak:.1f} MiB at most seen",
                  file=sys.stderr)
            self.assertLessEqual(after - before, 16, f"{before:.1f} -> {after:.1f} MiB")

    def test_a_string_ending_in_nul_arrives_whole_at_every_length(self):
        script = r"""
        const out = {};
        for (const length of [10, 1023, 1024, 2000, 70000]) {
          const name = "n".repeat(length - 4) + "\u0000";
          out[length] = await call("plugin:path|basename", { path: "/a/" + name });
          out[length + " plain"] = await call("plugin:path|basename", { path: "/a/" + "p".repeat(length - 3) });
        }
        await report(out);
        """
        with HostedOrigins() as hosted:
            self.start(hosted, script)
            out = hosted.next_report(90)["report"]
            self.assertNotIn("script_error", out)
            for length in (10, 1023, 1024, 2000, 70000):
                with self.subTest(length=length):
                    self.assertEqual(out[str(length)], {"ok": True, "value": "n" * (length - 4) + "\u0000"})
                    self.assertEqual(out[f"{length} plain"], {"ok": True, "value": "p" * (length - 3)})


if __name__ == "__main__":
    unittest.main()
