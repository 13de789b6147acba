#!/usr/bin/env bash
# Parses the valid inputs of the URL test data with dorvan::url and with
# Node's URL in the same run and prints ns/URL for each and the ratio.
#   bench/url/compare.sh [path/to/dorvan_url_bench]
# The URL reference data comes from $DORVAN_REFERENCE_DIR (as the build's
# cache variable of that name), by default ../shared/reference beside the checkout.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bench="${1:-$root/build/bench/url/dorvan_url_bench}"
data="${DORVAN_REFERENCE_DIR:-$root/../shared/reference}/urltestdata.json"
[[ -x "$bench" ]] || { echo "benchmark binary not found: $bench" >&2; exit 1; }
command -v node >/dev/null || { echo "node not found" >&2; exit 1; }

ours_json="$("$bench" --benchmark_format=json --benchmark_min_time=2 2>/dev/null)"
node_json="$(node "$here/node_bench.mjs" "$data" 2)"

python3 - "$ours_json" "$node_json" <<'PY'
import json, sys
ours = json.loads(sys.argv[1])
node = json.loads(sys.argv[2])
rows = {}
for b in ours["benchmarks"]:
    ns_per_item = 1e9 / b["items_per_second"]
    rows[b["name"]] = (ns_per_item, int(b["urls"]))
node_ns = node["ns_per_url"]
print(f"inputs: {node['urls']} valid URLs (dorvan: {rows['parse_valid_inputs'][1]})")
print(f"node URL                          {node_ns:8.1f} ns/URL")
for name, (ns, _) in rows.items():
    print(f"dorvan {name:<27}{ns:8.1f} ns/URL   node/dorvan = {node_ns / ns:5.2f}x")
PY
