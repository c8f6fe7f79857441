#!/usr/bin/env bash
# Installs the independent implementations the tests cross-check against:
# npm apache-arrow (the Arrow layer) and @duckdb/node-api (the Parquet
# layer), pinned in tests/node/package.json and its lockfile. Idempotent and
# silent when they are already in place.
set -euo pipefail

dir="$(cd "$(dirname "$0")/.." && pwd)/tests/node"
installed() {  # package name; true when node_modules holds the pinned version
  local want have
  want="$(sed -n "s/.*\"$(printf '%s' "$1" | sed 's/[\/@.]/\\&/g')\": *\"\\([^\"]*\\)\".*/\\1/p" "$dir/package.json")"
  have="$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' "$dir/node_modules/$1/package.json" 2>/dev/null | head -1 || true)"
  [ -n "$want" ] && [ "$want" = "$have" ]
}
installed apache-arrow && installed @duckdb/node-api && exit 0

if ! command -v npm >/dev/null 2>&1; then
  echo "install-test-node: npm not found; the cross-check tests need Node.js 20 and npm" >&2
  exit 1
fi
echo "install-test-node: installing the packages of tests/node" >&2
npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error >/dev/null
