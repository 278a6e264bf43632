#!/usr/bin/env bash
# Builds the given test programs with a sanitizer and runs them.
#   scripts/sanitize.sh thread  test_cancel_token test_run_sync_worker ...
#   scripts/sanitize.sh address test_stdio_exchange ...
# With no test names it builds and runs every test that CTEST_ARGS selects.
# CTEST_ARGS adds ctest options to the run (for example "-LE node" to leave
# out the npm servers, "-L concurrency" for the tests of code that runs on
# several threads).
# SANITIZE_STEP=build or run does only that half.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
kind=${1:?usage: sanitize.sh thread|address [test ...]}
shift
case "$kind" in
  thread) option=ORVANE_SANITIZE_THREAD ;;
  address) option=ORVANE_SANITIZE_ADDRESS ;;
  *) echo "unknown sanitizer: $kind" >&2; exit 2 ;;
esac
build=${BUILD_DIR:-build-$kind}
step=${SANITIZE_STEP:-all}
read -ra ctest_args <<<"${CTEST_ARGS:-}"

# -O1 and line tables only: the sanitizers need neither inlining nor full
# debug information to find and place a fault, and both cost compile time.
if [ "$step" != run ]; then
  configure "$build" -D$option=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DORVANE_BUILD_BENCH=OFF -DORVANE_BUILD_EXAMPLES=OFF >/dev/null
fi

# Names of the tests to run; each test program is the target of its name.
tests=("$@")
if ((${#tests[@]} == 0)); then
  mapfile -t tests < <(ctest --test-dir "$build" -N "${ctest_args[@]}" |
    sed -n 's/^ *Test *#[0-9]*: //p')
fi
regex="^($(IFS='|'; echo "${tests[*]}"))\$"

if [ "$step" != run ]; then build_tests "$build" "${tests[@]}"; fi
if [ "$step" != build ]; then
  # A report from either sanitizer ends the program with a failing status.
  # A coroutine or handler that reads a frame that has returned is caught only with the
  # fake stack of detect_stack_use_after_return.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1}
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -R "$regex" "${ctest_args[@]}"
fi
