#!/usr/bin/env bash
# The tests of code that runs on several threads (the CTest label "concurrency") in a Release
# build, the build type most users pick: -O3 reuses the stack slots of a returned frame at once,
# so a coroutine or handler that still reads one fails here and may pass in every other build.
#   scripts/release_check.sh            build, then run each test RELEASE_REPEAT times (default 2)
# SANITIZE_STEP=build or run does only that half; BUILD_DIR defaults to build-release.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
build=${BUILD_DIR:-build-release}
step=${SANITIZE_STEP:-all}
repeat=${RELEASE_REPEAT:-2}

if [ "$step" != run ]; then
  configure "$build" -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_BENCH=OFF \
    -DORVANE_BUILD_EXAMPLES=OFF >/dev/null
  mapfile -t tests < <(ctest --test-dir "$build" -N -L concurrency | sed -n 's/^ *Test *#[0-9]*: //p')
  build_tests "$build" "${tests[@]}"
fi
if [ "$step" != build ]; then
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -L concurrency \
    --repeat "until-fail:$repeat"
fi
