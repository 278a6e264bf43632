#!/usr/bin/env bash
# Installs what is needed, builds the example client and runs it against the
# bundled example MCP server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target stdio_client example_server
"$build/examples/stdio_client" "$@"
