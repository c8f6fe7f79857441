#!/usr/bin/env bash
# The Debian package as `make deb` makes it, but gzip-compressed into a
# scratch folder (xz takes most of a minute on a busy machine), then checked.
#   test_deb.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
BUILD_DIR=$(cd "$1" && pwd)
SOURCE_DIR=$(cd "$2" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$BUILD_DIR" && cpack -G DEB -B "$tmp" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$tmp/cpack.log" 2>&1) ||
  { cat "$tmp/cpack.log" >&2; echo "FAIL: cpack failed" >&2; exit 1; }
debs=("$tmp"/keldra_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: cpack made ${debs[*]}" >&2; exit 1; }
"$SOURCE_DIR/tests/packaging/check_deb.sh" "${debs[0]}" "$BUILD_DIR" "$SOURCE_DIR"
