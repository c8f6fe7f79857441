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

echo "== start-up: keldra version / keldra --help beside /bin/true and a C++ hello world built the same way"
hello=$build/bench/kl_bench_hello
json=$home/startup.json
hyperfine -N --warmup 10 --runs 200 --export-json "$json" --style basic \
  "/bin/true" "$hello" "$keldra version" "$keldra --help" >/dev/null
t_true=$(median_ms "$json" 0)
t_hello=$(median_ms "$json" 1)
t_version=$(median_ms "$json" 2)
t_help=$(median_ms "$json" 3)
faults() { "$build"/bench/kl_peak_rss --faults 50 "$@"; }
printf '  /bin/true          median %7.2f ms, %4s page faults\n' "$t_true" "$(faults /bin/true)"
printf '  hello world (C++)  median %7.2f ms, %4s page faults\n' "$t_hello" "$(faults "$hello")"
# The bound: keldra version within 4x the hello world's median of the same run.
met=$(awk -v a="$t_version" -v b="$t_hello" 'BEGIN { print (a <= 4 * b) ? "met" : "not met" }')
printf '  keldra version     median %7.2f ms, %4s page faults  (x%s the hello world; bound: within x4, %s)\n' \
  "$t_version" "$(faults "$keldra" version)" "$(ratio "$t_version" "$t_hello")" "$met"
printf '  keldra --help      median %7.2f ms, %4s page faults  (x%s the hello world)\n' \
  "$t_help" "$(faults "$keldra" --help)" "$(ratio "$t_help" "$t_hello")"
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
