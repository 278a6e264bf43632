#!/usr/bin/env bash
# Runs the benchmarks twice, on the CPUs kept for them (BENCH_CPUS, 12-14 by default): pinned to
# the first of them (taskset on the whole process tree: client, worker threads, servers) and
# unpinned over all of them; builds only on the others (BUILD_CPUS, 0-11), at most -j3. Writes
# docs/performance.md with its plots in docs/perf/ and the benchmarks' own output in
# docs/perf/logs/. Takes about twenty minutes; results are only as quiet as those CPUs.
# ONLY=name,name (the names of runs below, such as http-executor) runs only those, keeps the other
# logs, notes the run in docs/perf/logs/partial-runs.txt and writes the report from all the logs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
bash scripts/setup.sh
# The SDK v2 client, the benchmarks' reference for the 2026-07-28 era.
(cd bench/node && npm install --no-audit --no-fund --loglevel=error)

bench_cpus=${BENCH_CPUS:-12-14}
build_cpus=${BUILD_CPUS:-0-11}
pinned_cpu=${bench_cpus%%[-,]*}

# gnuplot draws the plots; python3 reads the benchmarks' output and writes the report.
apt_install gnuplot-nox python3

build=${BUILD_DIR:-build}
configure "$build" >/dev/null
taskset -c "$build_cpus" cmake --build "$build" -j3 --target bench_stdio_exchange stdio_bench_peer \
  example_server bench_http_session bench_transport_loop bench_async_post bench_sse_framer \
  bench_many_sessions bench_stdio_executor

logs=docs/perf/logs
only=${ONLY:-}
# Log files of this invocation's load and busy figures: the whole run's, or a partial run's.
stamp=""
if [ -n "$only" ]; then
  stamp="-only"
  mkdir -p "$logs"
  # The named runs' earlier failures no longer hold.
  if [ -f "$logs/failures.txt" ]; then
    for name in ${only//,/ }; do
      grep -v -E "^(pinned|unpinned) $name: " "$logs/failures.txt" >"$logs/failures.new" || true
      mv "$logs/failures.new" "$logs/failures.txt"
    done
  fi
  echo "$(date -u +%F) $(git rev-parse --short HEAD) $only" >>"$logs/partial-runs.txt"
else
  rm -rf "$logs"
  mkdir -p "$logs"
  echo "$(date -u +%F) $(git rev-parse --short HEAD)" >"$logs/run.txt"
fi
server=$build/examples/example_server
# The SDK's client over stdio, from the same script as over HTTP.
sdk_stdio=(node bench/node/sdk_client_bench.mjs --stdio)

# busy_percent: how busy the benchmark CPUs were over the last two seconds (the load average
# counts the whole machine, where other work runs on the other CPUs).
busy_percent() {
  local first second
  first=$(grep -E "^cpu[0-9]+ " /proc/stat)
  sleep 2
  second=$(grep -E "^cpu[0-9]+ " /proc/stat)
  python3 - "$bench_cpus" "$first" "$second" <<'PY'
import sys
spec, first, second = sys.argv[1:]
cpus = set()
for part in spec.split(","):
    low, _, high = part.partition("-")
    cpus.update(range(int(low), int(high or low) + 1))
def times(text):
    rows = {}
    for line in text.splitlines():
        name, *values = line.split()
        if int(name[3:]) in cpus:
            values = list(map(int, values))
            rows[name] = (sum(values), values[3] + values[4])
    return rows
a, b = times(first), times(second)
total = sum(b[n][0] - a[n][0] for n in b)
idle = sum(b[n][1] - a[n][1] for n in b)
print(f"{100 * (total - idle) / max(total, 1):.0f}")
PY
}

# Waits (at most QUIET_WAIT seconds, 120 by default) until the benchmark CPUs are below 10% busy,
# so that each placement starts on quiet CPUs; the report states how busy they were either way.
wait_for_quiet() {
  local waited=0
  while [ "$(busy_percent)" -ge 10 ] && [ "$waited" -lt "${QUIET_WAIT:-120}" ]; do
    waited=$((waited + 2))
  done
}

for placement in pinned unpinned; do
  wait_for_quiet
  prefix=(taskset -c "$bench_cpus")
  [ "$placement" = pinned ] && prefix=(taskset -c "$pinned_cpu")
  # run NAME COMMAND...: one benchmark run, its output kept as $logs/PLACEMENT-NAME.txt; a run
  # that fails (a check of its own, or the time limit) is listed in $logs/failures.txt and the
  # others still run.
  run() {
    local name=$1 status=0
    shift
    if [ -n "$only" ] && [[ ",$only," != *",$name,"* ]]; then return 0; fi
    echo "== $placement $name"
    timeout 420 "${prefix[@]}" "$@" >"$logs/$placement-$name.txt" || status=$?
    [ "$status" -eq 0 ] || echo "$placement $name: exit status $status" >>"$logs/failures.txt"
  }
  cut -d' ' -f1-3 /proc/loadavg >"$logs/$placement-load-before$stamp.txt"
  echo "$bench_cpus $(busy_percent)" >"$logs/$placement-busy-before$stamp.txt"
  # The raw pipe and this client talk to the benchmark's JSON-RPC peer; the SDK client needs a
  # real MCP server and talks to the bundled example server (both C++, one parse and dump per call).
  run stdio "$build/bench/bench_stdio_exchange"
  run stdio-executor "$build/bench/bench_stdio_executor"
  for width in 4 16 64; do
    run "sdk-stdio-$width" "${sdk_stdio[@]}" --tool echo --arguments '{"text":"hello"}' \
      --sequential 2000 --concurrent 4000 --in-flight "$width" --max-seconds 3 -- "$server"
  done
  run http "$build/bench/bench_http_session"
  # Awaited calls with the session on the measuring thread's io_context, beside bare libcurl.
  run http-executor "$build/bench/bench_http_session" executor
  for round in 1 2 3; do
    for width in 1 4 16 64; do
      run "engine-$width-$round" "$build/bench/bench_transport_loop" engine "$width"
      run "bare-$width-$round" "$build/bench/bench_transport_loop" bare "$width"
    done
    for width in 1 64; do
      run "engine-executor-$width-$round" "$build/bench/bench_transport_loop" executor "$width"
      run "async-post-$width-$round" "$build/bench/bench_async_post" async "$width" 20000
      run "async-post-executor-$width-$round" "$build/bench/bench_async_post" executor "$width" \
        20000
      run "async-bare-$width-$round" "$build/bench/bench_async_post" bare "$width" 20000
    done
  done
  run sse "$build/bench/bench_sse_framer"
  # 1,000 stdio sessions at once, then 1,000 and 10,000 stdio sessions on one io_context: costs
  # per session and calls/s as they grow.
  run sessions "$build/bench/bench_many_sessions" stdio,executor
  # 1,000 and 10,000 HTTP sessions on one io_context, then 1,000 HTTP sessions of the default
  # layout against the same nginx.
  run sessions-http-executor "$build/bench/bench_many_sessions" http-executor,http
  cut -d' ' -f1-3 /proc/loadavg >"$logs/$placement-load-after$stamp.txt"
  echo "$bench_cpus $(busy_percent)" >"$logs/$placement-busy-after$stamp.txt"
done

python3 scripts/perf_report.py --logs "$logs" --out docs --cpus "$bench_cpus"
echo "wrote docs/performance.md"
