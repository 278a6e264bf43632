#!/usr/bin/env bash
# Builds the Debian packages of a built tree ($BUILD_DIR, default: build) with cpack, lists what
# each holds and checks it: together they hold exactly what `cmake --install` installs; orvane
# holds the shared libraries and orvane-mcp with its manual page and no header; orvane-dev holds
# the headers, the CMake package and the pkg-config files and no internal header (detail/, the
# sessions, the transport worker, the bounded wait). lintian (installed here when missing) must
# find no error in them or in orvane-dbgsym. Then builds and runs tests/consumer against the
# unpacked packages (scripts/consumer_check.sh). Leaves the packages in $PACKAGE_DIR when it is set.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
build=${BUILD_DIR:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=${PACKAGE_DIR:-$work/packages}
mkdir -p "$out"

fail() {
  echo "package check: $*" >&2
  exit 1
}

cpack --config "$build/CPackConfig.cmake" -B "$out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
runtime=$(find "$out" -maxdepth 1 -name 'orvane_*.deb')
development=$(find "$out" -maxdepth 1 -name 'orvane-dev_*.deb')
if [ ! -f "$runtime" ] || [ ! -f "$development" ]; then fail "expected orvane and orvane-dev in $out"; fi

# The files (and links) of a package, one path a line without the leading ".".
files_of() { dpkg-deb --fsys-tarfile "$1" | tar -t | sed -n 's|^\./|/|; /[^/]$/p' | sort; }

for deb in "$runtime" "$development"; do
  echo "== $(basename "$deb")"
  dpkg-deb --field "$deb" Package Version Architecture Depends | sed 's/^/   /'
  files_of "$deb" | sed 's/^/   /'
done

files_of "$runtime" >"$work/runtime.txt"
files_of "$development" >"$work/development.txt"
grep -q '^/usr/bin/orvane-mcp$' "$work/runtime.txt" || fail "orvane has no orvane-mcp"
grep -q '^/usr/share/man/man1/orvane-mcp\.1\.gz$' "$work/runtime.txt" ||
  fail "orvane has no manual page for orvane-mcp"
debug=$(find "$out" -maxdepth 1 -name 'orvane-dbgsym_*.ddeb')
[ -f "$debug" ] || fail "no orvane-dbgsym package with the debug information"
# A program linked against a library gets its dependency from these shlibs lines (dpkg-shlibdeps).
dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./shlibs >"$work/shlibs.txt" ||
  fail "orvane has no shlibs control file"
dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig' ||
  fail "orvane has no ldconfig trigger"
for library in orvane_core orvane_mcp_types orvane_async orvane_mcp vesk_transport; do
  grep -q "/lib${library}\.so\.[0-9]" "$work/runtime.txt" || fail "orvane has no lib$library"
  grep -qx "lib$library 0 orvane (>= [0-9.]*)" "$work/shlibs.txt" || fail "no shlibs line for lib$library"
  grep -q "/lib${library}\.so$" "$work/development.txt" || fail "orvane-dev has no lib$library.so"
done
if grep -E '/include/|/cmake/|/pkgconfig/|\.so$' "$work/runtime.txt"; then
  fail "orvane holds development files"
fi
for file in include/orvane/mcp/client.hpp include/orvane/mcp/client_info.hpp \
  include/orvane/interfaces/async_http.hpp include/orvane/interfaces/run_sync.hpp \
  include/orvane/transport/transport.hpp cmake/orvane/orvaneConfig.cmake pkgconfig/orvane_mcp.pc \
  pkgconfig/vesk_transport.pc doc/orvane-dev/examples/CMakeLists.txt \
  doc/orvane-dev/examples/resources_prompts_http.cpp doc/orvane-dev/examples/example_server.cpp; do
  grep -q "/$file$" "$work/development.txt" || fail "orvane-dev has no $file"
done
if grep -E '/detail/|_session\.hpp$|transport_worker|bounded_wait' "$work/development.txt"; then
  fail "orvane-dev holds internal headers"
fi

# Errors only: the warnings left are known (the package's name is not a library's, as both
# libraries and the program share it; CPack's maintainer scripts call ldconfig beside the trigger).
apt_install lintian
echo "== lintian"
lintian --fail-on error "$runtime" "$development" "$debug" | sed 's/^/   /' ||
  fail "lintian found errors in the packages"

# The same files as a plain install with the packages' prefix.
cmake --install "$build" --prefix "$work/install/usr" >/dev/null
(cd "$work/install" && find . ! -type d | sed 's|^\.||' | sort) >"$work/installed.txt"
sort "$work/runtime.txt" "$work/development.txt" >"$work/packaged.txt"
diff -u "$work/installed.txt" "$work/packaged.txt" >&2 ||
  fail "the packages and cmake --install differ (- installed only, + packaged only)"

mkdir "$work/root"
for deb in "$runtime" "$development"; do dpkg-deb --extract "$deb" "$work/root"; done
# The system's include directory, passed again with -I, would change where the C++ library's own
# headers are found; neither the pkg-config files nor the CMake package may name it.
if find "$work/root" \( -name '*.pc' -o -name '*.cmake' \) -exec grep -nE -- '(-I|")/usr/include/?[" ]' {} +; then
  fail "orvane-dev names /usr/include as an include directory"
fi
bash scripts/consumer_check.sh "$work/root/usr"
