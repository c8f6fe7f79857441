#!/usr/bin/env bash
# `keldra run` following a stream of 100,000 events (1,000 tasks) from a local
# commander, standard output to /dev/null, in the terminal and the JSON form:
# client CPU time (target: under 1 s) and peak memory, against a stream of
# 10,000 events (memory must not grow with the stream).
# Usage: bench/stream.sh <build dir>
set -euo pipefail
build=${1:-build}
keldra=$build/cli/keldra
for tool in kl_bench_run_service kl_bench_rusage; do
  if [ ! -x "$build/bench/$tool" ]; then
    echo "== stream: $tool not built, skipped"
    exit 0
  fi
done
work=$(mktemp -d)
export HOME=$work KELDRA_API_KEY=bench OTEL_SDK_DISABLED=true
mkdir -p "$work/project"
printf 'project:\n  id: bench\n  name: bench\n' >"$work/project/keldra_project.yml"
echo 'x = 1' >"$work/project/model.py"

servers=()
trap 'for s in "${servers[@]}"; do kill "$s" 2>/dev/null || true; done; rm -rf "$work"' EXIT
start_service() {  # events -> sets $addr
  local fifo=$work/stdin-$1
  mkfifo "$fifo"
  "$build/bench/kl_bench_run_service" "$1" 1000 <"$fifo" >"$work/addr-$1" &
  servers+=($!)
  exec {fd}>"$fifo"
  for _ in $(seq 200); do grep -q commander "$work/addr-$1" 2>/dev/null && break; sleep 0.05; done
  addr=$(awk '/^commander/ {print $2}' "$work/addr-$1")
}

echo "== run following a stream of events (stdout to /dev/null; 1,000 tasks)"
for n in 10000 100000; do
  start_service "$n"
  for form in tty json; do
    best_cpu=""; rss=""
    for _ in 1 2 3; do
      read -r cpu kb _ < <(KELDRA_API_ENDPOINT=http://$addr "$build/bench/kl_bench_rusage" \
        "$keldra" -o "$form" run -p "$work/project" 2>/dev/null)
      if [ -z "$best_cpu" ] || awk -v a="$cpu" -v b="$best_cpu" 'BEGIN{exit !(a<b)}'; then best_cpu=$cpu; fi
      rss=$kb
    done
    printf '  %7d events, %-4s form: CPU %6.3f s (best of 3)  peak RSS %6d KiB\n' "$n" "$form" "$best_cpu" "$rss"
  done
done
echo "  targets: CPU under 1 s for 100,000 events; peak RSS about the same for 10,000 and 100,000 events"
