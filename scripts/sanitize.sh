#!/usr/bin/env bash
# Builds the given test programs with a sanitizer and runs them.
#   scripts/sanitize.sh thread  test_cancel_token test_run_sync_worker ...
#   scripts/sanitize.sh address test_stdio_session ...
# With no test names it builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: sanitize.sh thread|address [test ...]}
shift
case "$kind" in
  thread) option=ORVANE_SANITIZE_THREAD ;;
  address) option=ORVANE_SANITIZE_ADDRESS ;;
  *) echo "unknown sanitizer: $kind" >&2; exit 2 ;;
esac
build=${BUILD_DIR:-build-$kind}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -D$option=ON \
  -DORVANE_BUILD_BENCH=OFF -DORVANE_BUILD_EXAMPLES=OFF
if (($#)); then
  cmake --build "$build" -j "$(nproc)" --target "$@"
  regex="^($(IFS='|'; echo "$*"))\$"
  ctest --test-dir "$build" --output-on-failure -R "$regex"
else
  cmake --build "$build" -j "$(nproc)"
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
fi
