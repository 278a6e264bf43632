#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and builds tests/consumer against it twice, with
# find_package(orvane) and with pkg-config; each build then runs against the bundled example
# server. Needs the tree already built in $BUILD_DIR (default: build), as scripts/test.sh leaves it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
server=$build/examples/example_server
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
  echo "consumer check: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

# Only the public headers: nothing from detail/, nothing that needs libcurl's headers.
if find "$prefix/include" -path '*/detail/*' | grep .; then
  fail "detail headers were installed"
fi
if grep -rnE '#include[[:space:]]*[<"]([^>"]*/)?(detail/[^>"]*|curl/curl\.h)[>"]' "$prefix/include"; then
  fail "an installed header includes a detail header or libcurl"
fi

echo "consumer check: find_package(orvane)"
cmake -S tests/consumer -B "$work/with-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
"$work/with-cmake/consumer" "$server"

echo "consumer check: pkg-config"
pcdir=$(dirname "$(find "$prefix" -name orvane_mcp.pc)")
export PKG_CONFIG_PATH=$pcdir
libdir=$(pkg-config --variable=libdir orvane_mcp)
# shellcheck disable=SC2046 # pkg-config's flags are separate words
g++ -std=c++20 tests/consumer/main.cpp -o "$work/consumer-pkg-config" \
  $(pkg-config --cflags --libs orvane_mcp vesk_transport) -Wl,-rpath,"$libdir"
"$work/consumer-pkg-config" "$server"
