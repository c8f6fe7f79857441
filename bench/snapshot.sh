#!/usr/bin/env bash
# The run command's snapshot packaging (list, stage, zip in memory, here also
# written to a file) of a 1,000-file, 100 MB project, against
# `zip -q -r -6` of the same files; target: at most the time zip takes.
# Usage: bench/snapshot.sh <build dir>
set -euo pipefail
build=${1:-build}
tool=$build/bench/kl_bench_snapshot
if [ ! -x "$tool" ]; then
  echo "== snapshot: kl_bench_snapshot not built, skipped"
  exit 0
fi
if ! command -v zip >/dev/null || ! command -v unzip >/dev/null; then
  echo "== snapshot: zip or unzip missing (scripts/install-deps.sh), skipped"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" make "$work/project"

# -j stores base names, as the snapshot does. zip adds to an existing archive,
# so each run starts without one; ours is overwritten.
ours="$tool pack $work/project $work/ours.zip"
theirs="zip -q -r -6 -j $work/theirs.zip $work/project"
json=$work/snapshot.json
hyperfine -N --warmup 1 --runs 5 --export-json "$json" --style basic \
  --prepare "rm -f $work/theirs.zip" \
  -n "keldra snapshot" "$ours" -n "zip -6" "$theirs" >/dev/null

entries_ours=$(unzip -Z1 "$work/ours.zip" | wc -l)
entries_theirs=$(unzip -Z1 "$work/theirs.zip" | wc -l)
unzip -tq "$work/ours.zip" >/dev/null
python3 - "$json" "$(nproc)" "$(stat -c %s "$work/ours.zip")" "$(stat -c %s "$work/theirs.zip")" \
  "$entries_ours" "$entries_theirs" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
nproc, size_ours, size_theirs, n_ours, n_theirs = sys.argv[2:7]
print(f"== snapshot packaging: 1,000 files, 100 MB ({nproc} processors)")
for x, size, n in ((r[0], size_ours, n_ours), (r[1], size_theirs, n_theirs)):
    print(f"  {x['command']:<16} median {x['median']:6.3f} s (mean {x['mean']:.3f} ± {x['stddev']:.3f})"
          f"  CPU {x['user'] + x['system']:6.3f} s  archive {int(size) / 1e6:.1f} MB, {n} entries")
print(f"  ratio keldra / zip: {r[0]['median'] / r[1]['median']:.2f} (target: at most 1.00)")
PY
