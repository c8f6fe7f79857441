#!/usr/bin/env bash
# Benchmarks of whole commands, run by `make bench` after a build.
# Usage: bench/run.sh <build dir>
set -euo pipefail
build=${1:-build}
keldra=$build/cli/keldra
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
median_ms() {  # hyperfine JSON export -> median in ms
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["median"]*1000)' "$1" "$2"
}

echo "== start-up: keldra version / keldra --help against /bin/true"
json=$home/startup.json
hyperfine -N --warmup 10 --runs 200 --export-json "$json" --style basic \
  "/bin/true" "$keldra version" "$keldra --help" >/dev/null
t_true=$(median_ms "$json" 0)
t_version=$(median_ms "$json" 1)
t_help=$(median_ms "$json" 2)
printf '  /bin/true        median %7.2f ms\n' "$t_true"
printf '  keldra version   median %7.2f ms  (x%s, +%.2f ms; target: within 1 ms)\n' "$t_version" \
  "$(ratio "$t_version" "$t_true")" "$(awk -v a="$t_version" -v b="$t_true" 'BEGIN{print a-b}')"
printf '  keldra --help    median %7.2f ms  (x%s)\n' "$t_help" "$(ratio "$t_help" "$t_true")"
printf '  page faults per start: /bin/true %s, keldra version %s\n' \
  "$("$build"/bench/kl_peak_rss --faults 50 /bin/true)" "$("$build"/bench/kl_peak_rss --faults 50 "$keldra" version)"
printf '  peak RSS of keldra version: %s KiB (target: under 10 MB)\n' "$("$build"/bench/kl_peak_rss 20 "$keldra" version)"
printf '  shared libraries loaded at start: %s\n' "$(ldd "$keldra" | grep -c '=>')"

here=$(cd "$(dirname "$0")" && pwd)
for extra in "$here"/*.sh; do
  [ "$extra" = "$here/run.sh" ] && continue
  [ -x "$extra" ] && "$extra" "$build"
done
if [ -x "$build/bench/kl_micro_bench" ]; then
  echo "== micro-benchmarks"
  "$build/bench/kl_micro_bench" --benchmark_min_time=0.2
fi
