#!/usr/bin/env bash
# Builds the test suites that run threads with ThreadSanitizer, in a build
# tree of their own, and runs each; any data race report fails the run.
# Usage: scripts/tsan.sh <build-dir> <jobs> [suite...]
set -euo pipefail

build=${1:-build-tsan}
jobs=${2:-2}
shift $(( $# < 2 ? $# : 2 ))
src=$(cd "$(dirname "$0")/.." && pwd)

# The suites whose subjects start threads: contexts, task groups and waits;
# the HTTP client's pool; the logger and the span exporter; gRPC calls and
# their interceptors; Arrow Flight transfers; the client library's watchers,
# Flight transfer and record queue; the command frame's event stream,
# interrupt watcher and spinners; the local service's job hub, catalog
# server and the service as a whole.
suites=("$@")
if [ ${#suites[@]} -eq 0 ]; then
  suites=(kl_base_tests kl_http_tests kl_log_tests kl_trace_tests kl_rpc_tests kl_arrow_tests kl_sdk_tests
          kl_cli_frame_tests kl_local_jobs_tests kl_local_catalog_tests kl_local_app_tests)
fi

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# The uninstrumented libraries (gRPC, protobuf, abseil) are linked as shared
# libraries here, so TSan can tell their code from ours: it ignores the
# memory operations they make themselves, whose locking it cannot see.
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELDRA_TSAN=ON -DKELDRA_BENCH=OFF \
  -DKELDRA_WERROR=ON -DKELDRA_STATIC_DEPS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs" --target "${suites[@]}" >&2
build=$(cd "$build" && pwd)  # each suite runs from its own folder

export TSAN_OPTIONS="suppressions=$src/tests/tsan.supp ignore_noninstrumented_modules=1 halt_on_error=1 second_deadlock_stack=1 history_size=4"
failed=()
for suite in "${suites[@]}"; do
  bin=$(find "$build" -type f -name "$suite" -perm -u+x | head -n 1)
  if [ -z "$bin" ]; then
    echo "tsan: $suite was not built" >&2
    failed+=("$suite")
    continue
  fi
  echo "tsan: $suite" >&2
  if ! (cd "$(dirname "$bin")" && "$bin" --gtest_brief=1); then
    failed+=("$suite")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "tsan: failed: ${failed[*]}" >&2
  exit 1
fi
echo "tsan: ${#suites[@]} suites clean" >&2
