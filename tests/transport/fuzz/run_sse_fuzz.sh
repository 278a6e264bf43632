#!/usr/bin/env bash
# Builds the event-stream framer fuzz target with clang and runs it for a bounded time.
# Usage: run_sse_fuzz.sh [seconds, default 20]
# New inputs go to a temporary corpus; the seed corpus in the tree is only read.
set -euo pipefail

seconds=${1:-20}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
cxx=${CLANGXX:-clang++}
work=$(mktemp -d "${TMPDIR:-/tmp}/sse_fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Exit code 77 tells the test runner the check was skipped: no clang with libFuzzer here.
probe='extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }'
if ! echo "$probe" | "$cxx" -x c++ -fsanitize=fuzzer - -o "$work/probe" 2>/dev/null; then
  echo "skipped: $cxx cannot build libFuzzer targets" >&2
  exit 77
fi

"$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -I"$root" \
  "$here/sse_framer_fuzz.cpp" "$root/transport/sse_framer.cpp" -o "$work/sse_framer_fuzz"

mkdir -p "$work/corpus"
cd "$work"
"$work/sse_framer_fuzz" -max_total_time="$seconds" -timeout=10 -max_len=4096 \
  -rss_limit_mb=1024 -print_final_stats=1 "$work/corpus" "$here/corpus"
