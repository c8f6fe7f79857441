#!/usr/bin/env bash
# keldra-local: a 1,000,000-row CSV (about 50 MB) made into a table the way
# `table create` does it (plan, then apply), side by side with sqlite3's own
# .import of the same file; a query of every row of it through Flight, written
# as JSON rows to /dev/null, by the bench client and by the real
# `keldra query --all-rows -o json`; and sixteen keldra commands at once
# (listings, a run, a query), p50 and p99 per kind.
set -euo pipefail
build=${1:-build}
bench=$build/bench/kl_bench_local
service=$build/local/keldra-local
keldra=$(cd "$build" && pwd)/cli/keldra
if [ ! -x "$bench" ] || [ ! -x "$service" ]; then
  echo "== keldra-local: kl_bench_local not built, skipped"
  exit 0
fi
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/data/s3/bench" "$work/home" "$work/project"
rows=${LOCAL_BENCH_ROWS:-1000000}
csv=$work/data/s3/bench/orders.csv
awk -v n="$rows" 'BEGIN {
  print "order_id,customer,product,quantity,amount,paid,note"
  split("ada bob cyd dan eve fay gus hal", c, " "); split("keyboard mouse monitor cable desk", p, " ")
  srand(7)
  for (i = 1; i <= n; i++)
    printf "%d,%s,%s,%d,%.2f,%s,order number %d\n", i, c[i % 8 + 1], p[i % 5 + 1], i % 7 + 1, (i % 1000) / 3.0, (i % 3 ? "true" : "false"), i
}' >"$csv"
size_mb=$(awk -v b="$(stat -c %s "$csv")" 'BEGIN { printf "%.1f", b / 1048576 }')

"$service" --data-dir "$work/data" --commander-port 0 --api-port 0 --ready-file "$work/ready.json" --workers 4 \
  >"$work/service.log" 2>&1 &
pid=$!
for _ in $(seq 300); do [ -s "$work/ready.json" ] && break; sleep 0.1; done
cport=$(sed -n 's/.*"commander_port":\([0-9]*\).*/\1/p' "$work/ready.json")
aport=$(sed -n 's/.*"api_port":\([0-9]*\).*/\1/p' "$work/ready.json")
key=$(cat "$work/data/api_key")
addr=127.0.0.1:$cport

echo "== keldra-local: table create of $rows rows ($size_mb MB of CSV)"
read -r plan_ms total_ms status < <("$bench" import "$addr" "$key" "s3://bench/orders.csv" bench orders)
t0=$(date +%s.%N)
sqlite3 "$work/ref.db" -cmd ".mode csv" ".import $csv orders"
t1=$(date +%s.%N)
sqlite_ms=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) * 1000 }')
awk -v r="$rows" -v p="$plan_ms" -v t="$total_ms" -v s="$sqlite_ms" -v st="$status" 'BEGIN {
  printf "  plan + apply     %8.1f ms  (plan %.1f ms, apply %.1f ms)  %.0f rows/s  [%s]\n", t, p, t - p, r / (t / 1000), st
  printf "  sqlite3 .import  %8.1f ms  %.0f rows/s\n", s, r / (s / 1000)
  printf "  ratio            %8.2f x  (target: at most 1.5 x)\n", t / s
}'

echo "== keldra-local: query of every row through Flight, as JSON rows to /dev/null"
read -r got run_ms all_ms < <("$bench" query "$addr" "$key" "SELECT * FROM bench.orders")
awk -v r="$got" -v q="$run_ms" -v t="$all_ms" 'BEGIN {
  printf "  %d rows: job %.1f ms, end to end %.1f ms = %.2f M rows/s (target: at least 1 M rows/s)\n", r, q, t, r / (t / 1000) / 1e6
}'

export HOME=$work/home OTEL_SDK_DISABLED=true KELDRA_API_KEY=$key KLDR_ENV=local
export KELDRA_API_ENDPOINT=http://$addr KELDRA_CATALOG_ENDPOINT=http://127.0.0.1:$aport/catalog

echo "== keldra-local: keldra query --all-rows -o json of every row, to /dev/null (best of 3)"
best=
for _ in 1 2 3; do
  t0=$(date +%s.%N)
  "$keldra" query --all-rows -o json "SELECT * FROM bench.orders" >/dev/null
  t1=$(date +%s.%N)
  s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  if [ -z "$best" ] || awk -v a="$s" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$s; fi
done
awk -v r="$rows" -v s="$best" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  printf "  %d rows in %.3f s = %.2f M rows/s (target: at least 1 M rows/s; load average %s)\n", r, s, r / s / 1e6, load
}'

echo "== keldra-local: 16 keldra commands at once, 5 rounds (p50 / p99 per kind)"
printf 'project:\n  id: bench\n' >"$work/project/keldra_project.yml"
echo "SELECT customer, count(*) AS orders FROM bench.orders WHERE order_id <= 20000 GROUP BY customer" \
  >"$work/project/per_customer.sql"
"$bench" at-once "$addr" "$key" "$keldra" "$work/project" 5 | while read -r kind n p50 p99; do
  if [ "$kind" = failures ]; then
    echo "  failed commands: $n"
  else
    printf '  %-14s %3d runs  p50 %7.1f ms  p99 %7.1f ms\n' "$kind" "$n" "$p50" "$p99"
  fi
done
