#!/usr/bin/env bash
# The suite under the sanitizers as CI runs it: every test under
# AddressSanitizer with UndefinedBehaviorSanitizer, then the tests of code
# that runs on several threads at once (the CTest label "concurrency") under
# ThreadSanitizer. Any sanitizer report fails the run. Prints how long each
# part took.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

# The fuzzing smoke test builds its own sanitized program with clang; the plain run covers it.
export CTEST_ARGS="-LE fuzz"
timed "AddressSanitizer build" env SANITIZE_STEP=build bash scripts/sanitize.sh address
timed "AddressSanitizer tests" env SANITIZE_STEP=run bash scripts/sanitize.sh address
export CTEST_ARGS="-L concurrency -LE fuzz"
timed "ThreadSanitizer build" env SANITIZE_STEP=build bash scripts/sanitize.sh thread
# Two tests push one 16 MiB line through the reader byte by byte, which takes
# ThreadSanitizer longer than the session's startup bound on a loaded machine;
# they exercise framing limits on one thread and run under AddressSanitizer.
timed "ThreadSanitizer tests" env SANITIZE_STEP=run \
  GTEST_FILTER="-StdioExchange.DefaultFrameLimitBoundary:StdioExchange.RestOfAnOverlongLineIsReadAsTheNextLine" \
  bash scripts/sanitize.sh thread
