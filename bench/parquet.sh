#!/usr/bin/env bash
# The Parquet writer on 1,000,000 rows x 5 columns (int64, float64, utf8,
# timestamp, bool: the query benchmark's sample) arriving in batches of
# 10,000: rows per second, peak memory and file size, beside DuckDB writing
# the same rows to a SNAPPY file in the same run (one thread), and both files
# read back whole. Rates are given by wall-clock time and by CPU time: on a
# shared machine the second is the steadier. Targets: at least 2 M rows/s,
# peak RSS at most 64 MB, a file at most 1.2x DuckDB's.
# Usage: bench/parquet.sh <build dir>
set -euo pipefail
build=${1:-build}
tool=$build/bench/kl_bench_parquet
rusage=$build/bench/kl_bench_rusage
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -x "$tool" ] || [ ! -x "$rusage" ]; then
  echo "== parquet: kl_bench_parquet not built, skipped"
  exit 0
fi
rows=${PARQUET_BENCH_ROWS:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rate() { awk -v n="$rows" -v t="$1" 'BEGIN { printf "%.2f", n / t / 1e6 }'; }
less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
best() {  # runs the tool 3 times: the best wall time, the largest peak RSS, the file size, the best CPU time
  local best_s="" best_cpu="" peak=0 s kb bytes cpu
  for _ in 1 2 3; do
    read -r s kb bytes _ cpu < <("$@")
    if [ -z "$best_s" ] || less "$s" "$best_s"; then best_s=$s; fi
    if [ -z "$best_cpu" ] || less "$cpu" "$best_cpu"; then best_cpu=$cpu; fi
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  echo "$best_s $peak $bytes $best_cpu"
}
line() {  # label wall cpu [peak KiB] [bytes]
  printf '  %-28s %6.3f s %5s M rows/s | CPU %6.3f s %5s M rows/s' "$1" "$2" "$(rate "$2")" "$3" "$(rate "$3")"
  [ -n "${4:-}" ] && printf ' | peak RSS %6d KiB' "$4"
  [ -n "${5:-}" ] && printf ' | file %9d bytes' "$5"
  printf '\n'
}

echo "== parquet: $rows rows x 5 columns (int64, float64, utf8, timestamp, bool) in batches of 10,000 (best of 3)"
echo "   load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
read -r s kb bytes cpu < <(best "$tool" write "$work/ours.parquet" "$rows")
line "keldra writer, SNAPPY" "$s" "$cpu" "$kb" "$bytes"
read -r s kb _ cpu < <(best "$tool" read "$work/ours.parquet")
line "keldra reader, its own file" "$s" "$cpu" "$kb"
if command -v node >/dev/null 2>&1 && [ -d "$here/../tests/node/node_modules/@duckdb/node-api" ]; then
  ref=$here/parquet_reference.mjs
  best_w="" best_c=""
  for _ in 1 2 3; do
    w=$(node "$ref" write "$work/duckdb.parquet" "$rows")
    read -r c _ _ < <("$rusage" node "$ref" write "$work/duckdb.parquet" "$rows")
    if [ -z "$best_w" ] || less "$w" "$best_w"; then best_w=$w; fi
    if [ -z "$best_c" ] || less "$c" "$best_c"; then best_c=$c; fi
  done
  dbytes=$(stat -c %s "$work/duckdb.parquet")
  line "DuckDB COPY, SNAPPY (1 thread)" "$best_w" "$best_c" "" "$dbytes"
  echo "     (DuckDB's CPU time is its whole Node process, start-up included)"
  printf '  file size: keldra / DuckDB = %s\n' "$(awk -v a="$bytes" -v b="$dbytes" 'BEGIN { printf "%.2f", a / b }')"
  read -r s kb _ cpu < <(best "$tool" read "$work/duckdb.parquet")
  line "keldra reader, DuckDB's file" "$s" "$cpu" "$kb"
  printf '  DuckDB read_parquet of our file into a table: %s s\n' "$(node "$ref" read "$work/ours.parquet")"
  printf '  rows that differ between the two files (DuckDB): %s\n' "$(node "$ref" same "$work/ours.parquet" "$work/duckdb.parquet")"
else
  echo "  reference skipped: node or tests/node/node_modules/@duckdb/node-api missing (scripts/install-test-node.sh)"
fi
echo "  targets: writer >= 2 M rows/s; peak RSS <= 64 MB (65536 KiB); file <= 1.2 x DuckDB's"
