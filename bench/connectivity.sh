#!/usr/bin/env bash
# `keldra info` against a local commander, and the cost of telemetry at exit
# when the collector is unreachable or never answers, each as a ratio to the
# same command with telemetry disabled.
set -euo pipefail
build=${1:-build}
keldra=$build/cli/keldra
home=$(mktemp -d)
fifo=$home/stdin
mkfifo "$fifo"
"$build/bench/kl_bench_commander" <"$fifo" >"$home/addresses" &
server=$!
exec 3>"$fifo"
trap 'exec 3>&-; wait $server 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 100); do grep -q otlp-hang "$home/addresses" 2>/dev/null && break; sleep 0.1; done
commander=$(awk '/^commander/ {print $2}' "$home/addresses")
hang=$(awk '/^otlp-hang/ {print $2}' "$home/addresses")

export HOME=$home KELDRA_API_KEY=bench KELDRA_API_ENDPOINT=http://$commander OTEL_EXPORTER_OTLP_PROTOCOL=http/protobuf
json=$home/info.json
hyperfine -N --warmup 3 --runs 20 --export-json "$json" --style basic \
  -n "telemetry disabled" "env OTEL_SDK_DISABLED=true $keldra info" \
  -n "collector on a closed port" "env OTEL_EXPORTER_OTLP_ENDPOINT=http://127.0.0.1:1 $keldra info" \
  -n "collector never answers" "env OTEL_EXPORTER_OTLP_ENDPOINT=$hang $keldra info" >/dev/null
python3 - "$json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
base = r[0]["median"]
print("== keldra info round trip against a local commander")
for x in r:
    print(f"  {x['command']:<28} median {x['median']*1000:8.1f} ms  (x{x['median']/base:.2f} of telemetry disabled)")
print("  targets: no measurable cost when export is off; at most about one second added in the worst case")
PY
