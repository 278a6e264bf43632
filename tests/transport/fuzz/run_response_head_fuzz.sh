#!/usr/bin/env bash
# Builds the response-head parser fuzz target with clang and runs it for a bounded time.
# Usage: run_response_head_fuzz.sh [seconds, default 20] [extra libFuzzer options...]
# New inputs go to a temporary corpus; the seed corpus in the tree is only read.
set -euo pipefail

seconds=${1:-20}
shift || true
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
cxx=${CLANGXX:-clang++}
work=$(mktemp -d "${TMPDIR:-/tmp}/response_head_fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Exit code 77 tells the test runner the check was skipped: no clang with libFuzzer here.
probe='extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }'
if ! echo "$probe" | "$cxx" -x c++ -fsanitize=fuzzer - -o "$work/probe" 2>/dev/null; then
  echo "skipped: $cxx cannot build libFuzzer targets" >&2
  exit 77
fi

"$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -I"$root" \
  "$here/response_head_fuzz.cpp" "$root/transport/response_head_parser.cpp" \
  -o "$work/response_head_fuzz"

mkdir -p "$work/corpus"
cd "$work"
"$work/response_head_fuzz" -max_total_time="$seconds" -timeout=10 -max_len=4096 \
  -rss_limit_mb=1024 -print_final_stats=1 "$@" "$work/corpus" "$here/response_head_corpus"
