#!/usr/bin/env bash
# A short session of the real keldra against keldra-local, on a temporary data
# folder and a temporary HOME, so nothing of the user's is touched: a branch,
# a table from the sample CSV files, a query, the example SQL project with a
# secret parameter, a diff, a merge and the job list. The service is stopped
# and the temporary folders removed however the session ends.
# Usage: scripts/demo.sh <build-dir>
set -euo pipefail

build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
keldra_bin=$(cd "$build" && pwd)/cli/keldra
local_bin=$(cd "$build" && pwd)/local/keldra-local

work=$(mktemp -d "${TMPDIR:-/tmp}/keldra-demo-XXXXXX")
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

bold=$'\e[1m'; dim=$'\e[2m'; off=$'\e[0m'
if [ ! -t 1 ] || [ -n "${NO_COLOR:-}" ]; then bold=; dim=; off=; fi
say() { printf '\n%s# %s%s\n' "$dim" "$*" "$off"; }
show() {
  printf '%s$ keldra %s%s\n' "$bold" "$*" "$off"
  keldra "$@"
}
keldra() { "$keldra_bin" "$@"; }

# A temporary machine: its own HOME (profile) and keldra-local data folder.
export HOME=$work/home
mkdir -p "$HOME"
data=$work/data
# The sample files stand in for object storage: s3://demo/orders/... is this folder.
mkdir -p "$data/s3/demo"
cp -r "$root/examples/data/orders" "$data/s3/demo/"
cp -r "$root/examples/project" "$work/project"

say "Starting keldra-local on free ports of this machine"
"$local_bin" --data-dir "$data" --commander-port 0 --api-port 0 --ready-file "$work/ready.json" \
  >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 1 300); do
  [ -s "$work/ready.json" ] && break
  if ! kill -0 "$service_pid" 2>/dev/null; then cat "$work/service.log" >&2; exit 1; fi
  sleep 0.1
done
[ -s "$work/ready.json" ] || { echo "keldra-local did not start" >&2; cat "$work/service.log" >&2; exit 1; }
sed -n '1,/^Press Ctrl-C/p' "$work/service.log"
commander_port=$(sed -n 's/.*"commander_port":\([0-9]*\).*/\1/p' "$work/ready.json")
api_port=$(sed -n 's/.*"api_port":\([0-9]*\).*/\1/p' "$work/ready.json")
# Free ports rather than the default ones, so a keldra-local already running is no obstacle.
export KELDRA_API_ENDPOINT=http://127.0.0.1:$commander_port
export KELDRA_CATALOG_ENDPOINT=http://127.0.0.1:$api_port/catalog
export KELDRA_ICEBERG_ENDPOINT=http://127.0.0.1:$api_port/iceberg
# Nothing of the session is exported anywhere.
export OTEL_SDK_DISABLED=true

say "A profile for the local environment, with the key keldra-local made"
show config set env local
printf '%s$ keldra config set api_key "$(cat %s/api_key)"%s\n' "$bold" "$data" "$off"
keldra config set api_key "$(cat "$data/api_key")"

say "The example SQL project on main: three models that read each other, a skipped Python model, a secret parameter"
cd "$work/project"
show namespace create shop
show parameter set --name report_owner --value ops@example.com
printf '%s%s%s\n' "$dim" "keldra_project.yml keeps only the encrypted value:" "$off"
grep -A3 'report_owner:' keldra_project.yml | sed 's/^/    /'
show run --namespace shop

say "A branch of our own"
show branch create demo
show checkout demo

say "A table from the sample CSV files (s3://demo/orders/*.csv), and a query of it"
show table create --name orders --namespace shop --search-uri "s3://demo/orders/*.csv"
show query "SELECT customer, count(*) AS orders, sum(amount) AS spent FROM shop.orders GROUP BY customer ORDER BY spent DESC"

say "A new model on the branch, run there"
cp "$root/examples/branch/product_totals.sql" .
show run --namespace shop --param min_total=50
show table ls
show commit --pretty oneline --limit 4

say "What the branch adds to main, then the merge"
show branch diff main demo
show checkout main
show branch merge demo
show table get shop.product_totals

say "The jobs of the session"
show job ls

say "Stopping keldra-local"
kill -TERM "$service_pid"
wait "$service_pid" || true
service_pid=
echo "Done. keldra-local keeps its data in ~/.keldra/local when started without --data-dir."
