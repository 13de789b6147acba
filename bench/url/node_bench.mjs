// Node's own URL on the valid inputs of the URL test data, the same set as
// url_bench.cpp. Prints one JSON line: {"urls": N, "ns_per_url": X}.
//   node node_bench.mjs <urltestdata.json> [seconds]
import { readFileSync } from 'node:fs';

const data = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const seconds = Number(process.argv[3] ?? 2);
const cases = [];
for (const c of data) {
  if (typeof c !== 'object' || c.failure) continue;
  try {
    if (c.base !== null) new URL(c.base);
    new URL(c.input, c.base ?? undefined);
  } catch {
    continue;
  }
  cases.push([c.input, c.base ?? undefined]);
}

let sink = 0;
function round() {
  for (let i = 0; i < cases.length; ++i) {
    const u = new URL(cases[i][0], cases[i][1]);
    sink += u.href.length;
  }
}
// Warm up the JIT, then time whole rounds for the given wall time.
for (let i = 0; i < 200; ++i) round();
let rounds = 0;
const start = process.hrtime.bigint();
const deadline = start + BigInt(Math.round(seconds * 1e9));
let now = start;
while (now < deadline) {
  round();
  ++rounds;
  now = process.hrtime.bigint();
}
const ns = Number(now - start) / (rounds * cases.length);
console.log(JSON.stringify({ urls: cases.length, ns_per_url: ns, sink: sink > 0 }));
