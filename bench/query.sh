#!/usr/bin/env bash
# `keldra query --all-rows` over 1,000,000 rows x 5 columns (int64, float64,
# utf8, timestamp, bool) in 100 batches from a local Flight server, standard
# output to /dev/null, as JSON and as the terminal table: rows per second and
# peak memory, beside a reference decoder of the same IPC stream (Node's
# apache-arrow writing JSON lines) measured in the same run.
# Targets: JSON at least 2 M rows/s and faster than the reference; peak RSS
# at most 64 MB.
# Usage: bench/query.sh <build dir>
set -euo pipefail
build=${1:-build}
keldra=$build/cli/keldra
here=$(cd "$(dirname "$0")" && pwd)
for tool in kl_bench_query_service kl_bench_rusage; do
  if [ ! -x "$build/bench/$tool" ]; then
    echo "== query: $tool not built, skipped"
    exit 0
  fi
done
rows=1000000
work=$(mktemp -d)
export HOME=$work KELDRA_API_KEY=bench OTEL_SDK_DISABLED=true TMPDIR=$work
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT

mkfifo "$work/stdin"
"$build/bench/kl_bench_query_service" "$rows" 100 "$work/rows.arrows" <"$work/stdin" >"$work/addr" &
server=$!
exec {fd}>"$work/stdin"
for _ in $(seq 600); do grep -q commander "$work/addr" 2>/dev/null && break; sleep 0.05; done
addr=$(awk '/^commander/ {print $2}' "$work/addr")
export KELDRA_API_ENDPOINT=http://$addr

rate() { awk -v n="$rows" -v t="$1" 'BEGIN { printf "%.2f", n / t / 1e6 }'; }
best() {  # runs "$@" 3 times; prints the best wall time and the largest peak RSS
  local best_wall="" peak=0 cpu kb wall
  for _ in 1 2 3; do
    read -r cpu kb wall < <("$build/bench/kl_bench_rusage" "$@" 2>/dev/null)
    if [ -z "$best_wall" ] || awk -v a="$wall" -v b="$best_wall" 'BEGIN{exit !(a<b)}'; then best_wall=$wall; fi
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  echo "$best_wall $peak"
}

echo "== query: $rows rows x 5 columns in 100 batches, --all-rows, stdout to /dev/null (best of 3)"
read -r wall kb < <(best "$keldra" -o json query "select * from bench" --all-rows)
printf '  keldra, JSON document    %6.3f s  %5s M rows/s  peak RSS %6d KiB\n' "$wall" "$(rate "$wall")" "$kb"
read -r wall kb < <(best "$keldra" query "select * from bench" --all-rows)
printf '  keldra, terminal table   %6.3f s  %5s M rows/s  peak RSS %6d KiB\n' "$wall" "$(rate "$wall")" "$kb"
if command -v node >/dev/null 2>&1 && [ -d "$here/../tests/node/node_modules/apache-arrow" ]; then
  read -r wall kb < <(best node "$here/arrow_reference.mjs" "$work/rows.arrows")
  printf '  reference (Node apache-arrow, JSON lines from the IPC file)  %6.3f s  %5s M rows/s  peak RSS %6d KiB\n' \
    "$wall" "$(rate "$wall")" "$kb"
else
  echo "  reference skipped: node or tests/node/node_modules/apache-arrow missing (scripts/install-test-node.sh)"
fi
echo "  targets: JSON >= 2 M rows/s and faster than the reference; peak RSS <= 64 MB (65536 KiB)"
