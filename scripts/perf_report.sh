#!/usr/bin/env bash
# Runs the benchmarks twice, pinned to one CPU (taskset -c 0 on the whole process tree: client,
# worker threads, servers) and unpinned, and writes docs/performance.md with its plots in
# docs/perf/ and the benchmarks' own output in docs/perf/logs/. Takes a few minutes; results are
# only as quiet as the machine, so run it when nothing else is busy.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
bash scripts/setup.sh

# gnuplot draws the plots; python3 reads the benchmarks' output and writes the report.
apt_install gnuplot-nox python3

build=${BUILD_DIR:-build}
configure "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_stdio_exchange stdio_bench_peer example_server \
  bench_http_session bench_transport_loop bench_async_post bench_sse_framer bench_many_sessions

logs=docs/perf/logs
rm -rf "$logs"
mkdir -p "$logs"
server=$build/examples/example_server
# The SDK's client over stdio, from the same script as over HTTP.
sdk_stdio=(node bench/node/sdk_client_bench.mjs --stdio)

# Waits (at most QUIET_WAIT seconds, 300 by default) until the one-minute load average is below 1,
# so that each placement starts on a quiet machine; the report states the load either way.
wait_for_quiet() {
  local waited=0
  while awk '{exit !($1 >= 1)}' /proc/loadavg && [ "$waited" -lt "${QUIET_WAIT:-300}" ]; do
    sleep 5
    waited=$((waited + 5))
  done
}

for placement in pinned unpinned; do
  wait_for_quiet
  prefix=()
  [ "$placement" = pinned ] && prefix=(taskset -c 0)
  # run NAME COMMAND...: one benchmark run, its output kept as $logs/PLACEMENT-NAME.txt.
  run() {
    local name=$1
    shift
    echo "== $placement $name"
    timeout 300 "${prefix[@]}" "$@" >"$logs/$placement-$name.txt"
  }
  cut -d' ' -f1-3 /proc/loadavg >"$logs/$placement-load-before.txt"
  # The raw pipe and this client talk to the benchmark's JSON-RPC peer; the SDK client needs a
  # real MCP server and talks to the bundled example server (both C++, one parse and dump per call).
  run stdio "$build/bench/bench_stdio_exchange"
  for width in 4 16 64; do
    run "sdk-stdio-$width" "${sdk_stdio[@]}" --tool echo --arguments '{"text":"hello"}' \
      --sequential 2000 --concurrent 4000 --in-flight "$width" --max-seconds 3 -- "$server"
  done
  run http "$build/bench/bench_http_session"
  for round in 1 2 3; do
    for width in 1 4 16 64; do
      run "engine-$width-$round" "$build/bench/bench_transport_loop" engine "$width"
      run "bare-$width-$round" "$build/bench/bench_transport_loop" bare "$width"
    done
    for width in 1 64; do
      run "async-post-$width-$round" "$build/bench/bench_async_post" async "$width" 20000
      run "async-bare-$width-$round" "$build/bench/bench_async_post" bare "$width" 20000
    done
  done
  run sse "$build/bench/bench_sse_framer"
  # 1,000 stdio and 1,000 HTTP sessions at once: costs per session and calls/s as they grow.
  run sessions "$build/bench/bench_many_sessions"
  cut -d' ' -f1-3 /proc/loadavg >"$logs/$placement-load-after.txt"
done

python3 scripts/perf_report.py --logs "$logs" --out docs
echo "wrote docs/performance.md"
