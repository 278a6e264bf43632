# shellcheck shell=bash
# Helpers shared by the scripts and CI. Source it from the root of the tree:
#   cd "$(dirname "$0")/.." && source scripts/lib.sh

# timed NAME COMMAND...: runs COMMAND between two lines naming it; the second says how long it took.
timed() {
  local name=$1 start=$SECONDS
  shift
  echo "=== $name"
  "$@"
  echo "=== $name: $((SECONDS - start)) s"
}

# apt_install PACKAGE...: installs those of the Debian packages that are not installed yet (through
# sudo unless root); nothing happens when all are.
apt_install() {
  local p missing=() sudo_cmd=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# configure BUILD_DIR [CMAKE OPTION...]: the one way the scripts configure a build: Ninja,
# RelWithDebInfo, and ccache when it is installed.
configure() {
  local build=$1 launcher=()
  shift
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@"
}

# build_tests BUILD_DIR TEST...: builds only what the named test programs need (each test program
# is the target of its name), no benchmarks, header checks or tools they do not run.
build_tests() {
  local build=$1 t targets=()
  shift
  for t in "$@"; do
    if ninja -C "$build" -t query "$t" >/dev/null 2>&1; then targets+=("$t"); fi
  done
  cmake --build "$build" -j "${BUILD_JOBS:-$(nproc)}" --target "${targets[@]}"
}

# start_example_http SERVER_PROGRAM: starts the bundled example server in the background on a free
# loopback port and waits until it serves; sets example_pid and example_url
# ("http://127.0.0.1:PORT/mcp"). The caller ends it: kill "$example_pid".
start_example_http() {
  local out
  out=$(mktemp)
  "$1" --http 127.0.0.1:0 >"$out" </dev/null &
  example_pid=$!
  example_url=""
  for _ in $(seq 200); do
    example_url=$(sed -n 's/^listening //p' "$out")
    if [ -n "$example_url" ] || ! kill -0 "$example_pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  rm -f "$out"
  if [ -z "$example_url" ]; then
    echo "the example server did not start serving HTTP" >&2
    return 1
  fi
}
