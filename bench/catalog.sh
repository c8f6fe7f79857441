#!/usr/bin/env bash
# `keldra branch ls --limit 0` over 10,000 branches (20 pages of 500),
# `keldra branch diff` of two 10,000-table branches and `keldra table ls` of
# one of them (20 pages of 500) against a local seeded catalog: wall time, the share of it that is keldra's own CPU time, peak
# memory, and how far the diff's two fetches overlapped in time.
set -euo pipefail
build=${1:-build}
keldra=$build/cli/keldra
if [ ! -x "$build/bench/kl_bench_services" ]; then
  echo "== catalog: kl_bench_services not built, skipped"
  exit 0
fi
home=$(mktemp -d)
fifo=$home/stdin
mkfifo "$fifo"
"$build/bench/kl_bench_services" <"$fifo" >"$home/out" &
server=$!
exec 3>"$fifo"
trap 'exec 3>&-; wait $server 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 600); do grep -q '^catalog ' "$home/out" 2>/dev/null && break; sleep 0.1; done
catalog=$(awk '/^catalog/ {print $2}' "$home/out")
export HOME=$home KELDRA_API_KEY=bench KELDRA_CATALOG_ENDPOINT=$catalog OTEL_SDK_DISABLED=true

ls_cmd="$keldra branch ls --limit 0"
diff_cmd="$keldra branch diff alice.diff_a alice.diff_b"
tables_cmd="$keldra table ls --ref alice.diff_a"
lines=$($ls_cmd | wc -l)
diff_lines=$($diff_cmd | wc -l)
table_lines=$($tables_cmd | wc -l)

# One diff on its own, to see when each side's page requests arrived.
echo clear >&3
$diff_cmd >/dev/null
echo overlap >&3
for _ in $(seq 100); do grep -q '^overlap ' "$home/out" && break; sleep 0.1; done
overlap=$(grep '^overlap ' "$home/out" | tail -1)

rss_ls=$("$build"/bench/kl_peak_rss 3 $ls_cmd)
rss_diff=$("$build"/bench/kl_peak_rss 3 $diff_cmd)
rss_tables=$("$build"/bench/kl_peak_rss 3 $tables_cmd)

json=$home/catalog.json
hyperfine -N --warmup 2 --runs 10 --export-json "$json" --style basic \
  -n "branch ls --limit 0" "$ls_cmd" \
  -n "branch diff" "$diff_cmd" \
  -n "table ls" "$tables_cmd" >/dev/null
python3 - "$json" "$lines" "$diff_lines" "$rss_ls" "$rss_diff" "$overlap" "$table_lines" "$rss_tables" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
lines, diff_lines, rss_ls, rss_diff, overlap, table_lines, rss_tables = sys.argv[2:9]
print("== catalog client against a local catalog (10,000 branches; 2 x 10,000 tables)")
notes = {
    "branch ls --limit 0": f"{int(lines) - 1} branches listed, peak RSS {int(rss_ls) / 1024:.1f} MiB",
    "branch diff": f"{diff_lines} lines printed, peak RSS {int(rss_diff) / 1024:.1f} MiB",
    "table ls": f"{int(table_lines) - 1} tables listed, peak RSS {int(rss_tables) / 1024:.1f} MiB",
}
for x in r:
    cpu = x["user"] + x["system"]
    print(f"  {x['command']:<22} wall mean {x['mean']*1000:7.1f} ms (median {x['median']*1000:.1f})"
          f"  keldra CPU {cpu*1000:6.1f} ms = {cpu / x['mean'] * 100:5.1f}% of wall")
    print(f"  {'':<22} {notes[x['command']]}")
f = dict(kv.split("=") for kv in overlap.split()[1:]) if overlap.startswith("overlap a_") else {}
if f:
    print(f"  diff fetches: side a {f['a_requests']} pages over {f['a_ms']} ms, side b {f['b_requests']} pages over"
          f" {f['b_ms']} ms, both in flight for {f['together_ms']} of {f['span_ms']} ms")
else:
    print(f"  diff fetches: {overlap or 'no report'}")
print("  targets: keldra CPU under 10% of wall, peak RSS under 50 MB, the two diff fetches overlapping")
PY
