#!/usr/bin/env bash
# Installs the Debian packages of a built tree ($BUILD_DIR, default: build) on a clean Debian 12
# root, as a new user would, and builds and runs the consumer there:
#   1. debootstrap --variant=minbase bookworm into a temporary folder, from the Debian mirror that
#      this machine's apt uses ($MIRROR overrides it). Downloaded packages are kept in
#      $DEBIAN_ROOT_CACHE (default /var/cache/orvane-debian-root) for the next run.
#   2. `apt-get install ./orvane_*.deb ./orvane-dev_*.deb` inside the root: apt pulls every
#      dependency, nothing is installed by hand before it.
#   3. The consumer's build tools (and the example server's HTTP library), then
#      scripts/consumer_check.sh inside the root against /usr: tests/consumer built with
#      find_package(orvane) and with pkg-config, each run against the bundled example server over
#      stdio and over HTTP on loopback.
#   4. The examples installed with orvane-dev, built there with their own CMakeLists.txt; the
#      stdio example runs against the example server built with them.
# Needs root (chroot, mount) and the mirror; takes minutes, so CI does not run it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
build=${BUILD_DIR:-build}
cache=${DEBIAN_ROOT_CACHE:-/var/cache/orvane-debian-root}

fail() {
  echo "debian root check: $*" >&2
  exit 1
}
step() { echo "== $*"; }

[ "$(id -u)" -eq 0 ] || fail "must run as root (debootstrap, chroot)"
[ -x "$build/examples/example_server" ] || fail "no example server in $build: build the tree first"

# The first Debian archive (not security, not updates) among this machine's apt sources, in either
# the one-line or the deb822 format.
machine_mirror() {
  local files=()
  [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  ((${#files[@]})) || return 0
  {
    sed -n 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\)[[:space:]]\+bookworm[[:space:]].*/\2/p' "${files[@]}"
    awk '/^URIs:/ { uri = $2 } /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") print uri }' \
      "${files[@]}"
  } | grep -v security | head -n 1
}
mirror=${MIRROR:-$(machine_mirror)}
[ -n "$mirror" ] || fail "no Debian 12 mirror among the apt sources; set MIRROR"

work=$(mktemp -d /var/tmp/orvane-debian-root.XXXXXX)
root=$work/root
cleanup() {
  if mountpoint -q "$root/proc" && ! umount "$root/proc"; then
    echo "debian root check: $root/proc is still mounted; $work is left in place" >&2
    return
  fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

step "packages of $build"
cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=()
for name in orvane orvane-dev; do
  deb=$(find "$work/packages" -maxdepth 1 -name "${name}_*.deb")
  [ -f "$deb" ] || fail "cpack made no $name package"
  debs+=("$deb")
  echo "   $(basename "$deb")"
done

step "debootstrap --variant=minbase bookworm from $mirror"
apt_install debootstrap
mkdir -p "$cache"
if ! debootstrap --variant=minbase --cache-dir="$cache" bookworm "$root" "$mirror" \
  >"$work/debootstrap.log" 2>&1; then
  tail -n 20 "$work/debootstrap.log" >&2
  fail "debootstrap failed (is $mirror reachable?)"
fi
echo "   $(chroot "$root" dpkg-query -W -f='.\n' | wc -l) packages in the new root"
mount -t proc proc "$root/proc"
# Name lookups of the mirror's host inside the root, and downloads kept for the next run.
cp /etc/resolv.conf "$root/etc/resolv.conf"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  DEBIAN_FRONTEND=noninteractive "$@"; }
in_root apt-get update -qq

step "apt-get install ./orvane_*.deb ./orvane-dev_*.deb"
mkdir -p "$root/tmp/packages"
cp "${debs[@]}" "$root/tmp/packages/"
in_root sh -c 'cd /tmp/packages && apt-get install -y --no-install-recommends ./orvane_*.deb ./orvane-dev_*.deb' \
  >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "apt-get could not install the packages"; }
sed -n '/NEW packages will be installed/,/upgraded/p' "$work/install.log" | sed 's/^/   /'
in_root orvane-mcp --version | sed 's/^/   /'
in_root ldconfig -p | grep -q 'liborvane_mcp\.so\.0 ' || fail "the dynamic linker does not know liborvane_mcp"
echo "   ldconfig knows liborvane_mcp.so.0"

step "the consumer's build tools"
in_root apt-get install -y --no-install-recommends g++ cmake ninja-build pkg-config libcpp-httplib-dev \
  >"$work/tools.log" 2>&1 || { cat "$work/tools.log" >&2; fail "apt-get could not install the build tools"; }
echo "   $(in_root g++ --version | head -n 1), $(in_root cmake --version | head -n 1)"

step "consumer check inside the root"
check=$root/opt/orvane-check
mkdir -p "$check/scripts" "$check/tests" "$check/build/examples"
cp scripts/lib.sh scripts/consumer_check.sh "$check/scripts/"
cp -r tests/consumer "$check/tests/"
cp "$build/examples/example_server" "$check/build/examples/"
if ! in_root env BUILD_DIR=build bash /opt/orvane-check/scripts/consumer_check.sh /usr 2>&1 |
  sed 's/^/   /'; then
  fail "the consumer failed inside the root"
fi
step "the installed examples, built inside the root"
if ! { in_root cmake -S /usr/share/doc/orvane-dev/examples -B /tmp/examples -G Ninja &&
  in_root cmake --build /tmp/examples; } >"$work/examples.log" 2>&1; then
  cat "$work/examples.log" >&2
  fail "the installed examples do not build"
fi
if ! in_root /tmp/examples/stdio_client | sed 's/^/   /'; then
  fail "the installed stdio example failed against the example server"
fi
echo "debian root check: ok"
