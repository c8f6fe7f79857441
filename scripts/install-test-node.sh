#!/usr/bin/env bash
# Installs the independent Arrow implementation (npm apache-arrow, pinned in
# tests/node/package.json and its lockfile) that the Arrow layer's tests
# cross-check against. Idempotent and silent when it is already in place.
set -euo pipefail

dir="$(cd "$(dirname "$0")/.." && pwd)/tests/node"
want="$(sed -n 's/.*"apache-arrow": *"\([^"]*\)".*/\1/p' "$dir/package.json")"
have="$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' "$dir/node_modules/apache-arrow/package.json" 2>/dev/null | head -1 || true)"
[ -n "$want" ] && [ "$want" = "$have" ] && exit 0

if ! command -v npm >/dev/null 2>&1; then
  echo "install-test-node: npm not found; the Arrow cross-check tests need Node.js 20 and npm" >&2
  exit 1
fi
echo "install-test-node: installing apache-arrow@$want into tests/node" >&2
npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error >/dev/null
