#!/usr/bin/env bash
# Builds one libFuzzer target with clang (AddressSanitizer and UBSan) from the few sources it
# needs and runs it for a bounded time.
#   scripts/fuzz.sh list
#   scripts/fuzz.sh <target> [seconds, default 20] [extra libFuzzer arguments]
# New inputs go to a temporary corpus; the seed corpus in the tree is only read. Crash inputs
# are written to the current directory (override with -artifact_prefix=...).
# Environment: CLANGXX (compiler), FUZZ_BUILD_DIR (keep objects and binaries there instead of a
# temporary folder), FUZZ_JOBS (parallel compiles, default 2). ccache is used when present.
# Exit code 77: clang with libFuzzer is not available, the run is skipped.
set -euo pipefail

# Everything runs inside main, so bash has read the whole file before it starts: editing the
# script during a long run cannot change that run.
main() {
  root=$(cd "$(dirname "$0")/.." && pwd)

  # The targets, each named only here (tests/fuzz.cmake reads `fuzz.sh list`): the fuzz source
  # first, then the library sources it links.
  local table="\
sse_framer: tests/transport/fuzz/sse_framer_fuzz.cpp transport/sse_framer.cpp
response_head: tests/transport/fuzz/response_head_fuzz.cpp transport/response_head_parser.cpp
endpoint: tests/mcp/fuzz/endpoint_fuzz.cpp async/async_endpoint.cpp mcp/http/endpoint.cpp
json_limits: tests/mcp/fuzz/json_limits_fuzz.cpp mcp/session/json_limits.cpp
schema_validation: tests/mcp/fuzz/schema_validation_fuzz.cpp mcp/features/schema_validation.cpp mcp/session/json_limits.cpp
event_stream: tests/mcp/fuzz/event_stream_fuzz.cpp mcp/http/event_stream_reader.cpp mcp/session/dispatcher.cpp mcp/client_handlers.cpp mcp/session/json_limits.cpp transport/sse_framer.cpp interfaces/mcp_types.cpp
hook_request: tests/hooks/fuzz/hook_request_fuzz.cpp hooks/hook_request.cpp mcp/session/json_limits.cpp
www_authenticate: tests/mcp/auth/fuzz/www_authenticate_fuzz.cpp mcp/auth/www_authenticate.cpp
oauth_metadata: tests/mcp/auth/fuzz/oauth_metadata_fuzz.cpp mcp/auth/metadata.cpp mcp/auth/oauth_url.cpp mcp/session/json_limits.cpp mcp/session/transport_errors.cpp runtime/cancel_token.cpp interfaces/mcp_types.cpp"
  sources_of() { awk -v name="$1:" '$1 == name { $1 = ""; print }' <<<"$table"; }
  targets=$(awk -F: '{ print $1 }' <<<"$table" | xargs)

  # Largest input per target: enough for the structures each one reads.
  max_len_of() {
    case "$1" in
      endpoint) echo 512 ;;
      *) echo 4096 ;;
    esac
  }

  if [[ ${1:-} == list || -z ${1:-} ]]; then
    echo "$targets"
    exit 0
  fi
  target=$1
  seconds=${2:-20}
  shift $(($# >= 2 ? 2 : 1))
  if ! read -r -a files <<<"$(sources_of "$target")" || ((${#files[@]} == 0)); then
    echo "unknown fuzz target: $target (known: $targets)" >&2
    exit 2
  fi

  cxx=${CLANGXX:-clang++}
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/fuzz_$target.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  out=${FUZZ_BUILD_DIR:-$tmp/build}
  mkdir -p "$out"

  probe='extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }'
  if ! echo "$probe" | "$cxx" -x c++ -fsanitize=fuzzer - -o "$tmp/probe" 2>/dev/null; then
    echo "skipped: $cxx cannot build libFuzzer targets" >&2
    exit 77
  fi

  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(ccache)
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
  fi
  # -O1 and line tables only: quick to compile, fast enough to run, readable stack traces. Asio
  # does not detect clang's C++20 coroutines with libstdc++; the targets only need the headers that
  # declare awaitables to compile.
  flags=(-std=c++20 -O1 -gline-tables-only -fno-omit-frame-pointer -fsanitize=address,undefined
    -fno-sanitize-recover=undefined -I"$root" -DASIO_STANDALONE -DASIO_NO_DEPRECATED
    -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1)

  # Targets share objects. One is rebuilt only when it is missing or older than this script, its
  # source or a header it read (from the compiler's dependency list); a compile writes temporary
  # files and renames them, so runs in parallel never read half an object.
  up_to_date() {
    local object=$1 dep
    [[ -f $object && -f $object.d && ! $root/scripts/fuzz.sh -nt $object ]] || return 1
    for dep in $(sed -e 's/^[^:]*://' -e 's/\\$//' "$object.d"); do
      [[ $dep -nt $object ]] && return 1
    done
    return 0
  }
  compile() {
    local source=$1 object=$2 partial="$2.$$"
    "${launcher[@]}" "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -MD -MF "$partial.d" \
      -c "$root/$source" -o "$partial"
    mv -f "$partial.d" "$object.d"
    mv -f "$partial" "$object"
  }

  objects=()
  running=0
  for source in "${files[@]}"; do
    object="$out/obj/${source%.cpp}.o"
    objects+=("$object")
    up_to_date "$object" && continue
    mkdir -p "$(dirname "$object")"
    compile "$source" "$object" &
    if ((++running >= ${FUZZ_JOBS:-2})); then
      wait -n
      ((running--))
    fi
  done
  # wait -n returns each compile's status; a failed one stops the script through set -e.
  while ((running > 0)); do
    wait -n
    ((running--))
  done
  binary="$out/${target}_fuzz"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "${objects[@]}" -o "$binary"

  fuzz_dir=$(dirname "$root/${files[0]}")
  seeds="$fuzz_dir/corpus/$target"
  # libFuzzer reports a crash with exit code 77 unless told otherwise, which test runners read
  # as "skipped".
  options=(-error_exitcode=1 -timeout_exitcode=1
    -max_total_time="$seconds" -timeout=10 -max_len="$(max_len_of "$target")"
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$PWD/")
  [[ -f $fuzz_dir/$target.dict ]] && options+=(-dict="$fuzz_dir/$target.dict")
  mkdir -p "$tmp/corpus"
  "$binary" "${options[@]}" "$@" "$tmp/corpus" "$seeds"
}

main "$@"
