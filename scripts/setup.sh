#!/usr/bin/env bash
# Installs everything the build, the tests and the examples need on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

packages=(g++ cmake ninja-build pkg-config libasio-dev nlohmann-json3-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libssl-dev nginx nghttp2-server openssl
  clang clang-format libclang-rt-14-dev procps
  # The Debian packages' dependencies come from dpkg-shlibdeps; cpack finds the libraries with file.
  dpkg-dev file)
# Node.js is needed only for the npm-installed MCP servers; use the machine's own when present.
if [ -f tests/servers/node/package.json ] && ! { command -v node && command -v npm; } >/dev/null; then
  packages+=(nodejs npm)
fi

apt_install "${packages[@]}"

# MCP servers used by the tests and the example come from npm.
if [ -f tests/servers/node/package.json ]; then
  (cd tests/servers/node && npm install --no-audit --no-fund --loglevel=error)
fi
