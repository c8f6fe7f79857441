#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz) with clang 19 in their own tree
# and runs each for FUZZ_SECONDS seconds on its saved corpus, one process per
# target. New inputs the fuzzer finds go to <build>/fuzz-corpus/<target>, a
# crash, leak or undefined behaviour to <build>/fuzz-artifacts/<target>/ and
# fails the run. Prints executions, time and coverage per target.
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_TARGETS   targets to run, space-separated (default: all in targets.txt)
#   FUZZ_BUILD_DIR build tree (default build-fuzz)
#   JOBS           build jobs (default: the number of cores)
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$src/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-$(nproc)}
list=$src/tests/fuzz/targets.txt

declare -A max_len dict
all=()
while read -r name len d; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  all+=("$name")
  max_len[$name]=$len
  dict[$name]=${d:-}
done <"$list"
read -r -a targets <<<"${FUZZ_TARGETS:-${all[*]}}"
for t in "${targets[@]}"; do
  [[ -n "${max_len[$t]:-}" ]] || { echo "fuzz: unknown target $t (see $list)" >&2; exit 2; }
done

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELDRA_FUZZ=ON \
    -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 "${launcher[@]}" >&2
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}" >&2

failed=()
rows=()
for t in "${targets[@]}"; do
  corpus=$build/fuzz-corpus/$t
  artifacts=$build/fuzz-artifacts/$t
  log=$build/fuzz-logs/$t.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  args=(-max_total_time="$seconds" -max_len="${max_len[$t]}" -print_final_stats=1 -rss_limit_mb=2048
        -timeout=20 -artifact_prefix="$artifacts/")
  [[ -n "${dict[$t]}" ]] && args+=(-dict="$src/tests/fuzz/${dict[$t]}")
  seeds=()
  [[ -d "$src/tests/fuzz/corpus/$t" ]] && seeds+=("$src/tests/fuzz/corpus/$t")
  [[ -d "$src/tests/fuzz/regressions/$t" ]] && seeds+=("$src/tests/fuzz/regressions/$t")
  echo "fuzz: $t for ${seconds}s (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
  status=ok
  if ! "$build/tests/fuzz/fuzz_$t" "${args[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    status=FAILED
    failed+=("$t")
    tail -n 60 "$log" >&2
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  rows+=("$(printf '%-16s %12s %6ss %7s  %s' "$t" "${execs:-?}" "$seconds" "${cov:-?}" "$status")")
done

printf '%-16s %12s %7s %7s  %s\n' target executions time cov result
printf '%s\n' "${rows[@]}"
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]} (inputs in $build/fuzz-artifacts/, logs in $build/fuzz-logs/)" >&2
  exit 1
fi
