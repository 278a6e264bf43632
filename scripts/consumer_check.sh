#!/usr/bin/env bash
# Builds tests/consumer against an installed tree twice, with find_package(orvane) and with
# pkg-config, and runs each build against the bundled example server, over stdio and over HTTP.
#   scripts/consumer_check.sh          installs the tree built in $BUILD_DIR (default: build, as
#                                      scripts/test.sh leaves it) into a temporary prefix first
#   scripts/consumer_check.sh PREFIX   takes the tree installed under PREFIX instead
#                                      (scripts/package_check.sh passes its unpacked packages)
# The example server is the one built in $BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
build=${BUILD_DIR:-build}
server=$build/examples/example_server
work=$(mktemp -d)
trap 'kill "${example_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

fail() {
  echo "consumer check: $*" >&2
  exit 1
}

prefix=${1:-}
if [ -z "$prefix" ]; then
  prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" >"$work/install.log"
fi
include=$prefix/include/orvane
[ -d "$include" ] || fail "no headers under $include"

# Only the public headers: nothing from detail/, nothing that needs libcurl's headers, and every
# header that one of them includes is installed too.
if find "$include" -path '*/detail/*' | grep .; then
  fail "detail headers were installed"
fi
if grep -rnE '#include[[:space:]]*[<"]([^>"]*/)?(detail/[^>"]*|curl/curl\.h)[>"]' "$include"; then
  fail "an installed header includes a detail header or libcurl"
fi
uninstalled=$(grep -rhoE '^#include[[:space:]]*"[^"]+"' "$include" | sed -E 's/.*"(.*)"/\1/' |
  sort -u | while read -r header; do [ -f "$include/$header" ] || echo "$header"; done)
[ -z "$uninstalled" ] || fail "installed headers include headers that are not installed: $uninstalled"

start_example_http "$server"

echo "consumer check: find_package(orvane)"
cmake -S tests/consumer -B "$work/with-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
"$work/with-cmake/consumer" "$example_url" "$server"

echo "consumer check: pkg-config"
pcdir=$(dirname "$(find "$prefix" -name orvane_mcp.pc)")
export PKG_CONFIG_PATH=$pcdir
libdir=$(pkg-config --variable=libdir orvane_mcp)
# No -std here: the .pc files say which standard their headers need.
# shellcheck disable=SC2046 # pkg-config's flags are separate words
g++ tests/consumer/main.cpp -o "$work/consumer-pkg-config" \
  $(pkg-config --cflags --libs orvane_mcp vesk_transport) -Wl,-rpath,"$libdir"
"$work/consumer-pkg-config" "$example_url" "$server"
