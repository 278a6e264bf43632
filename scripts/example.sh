#!/usr/bin/env bash
# Installs what is needed, builds the command-line client orvane-mcp and the
# bundled example MCP server, and runs the client against the server over
# stdio and over streamable HTTP. With arguments, they are the command line
# of another stdio MCP server to look at instead.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
bash scripts/setup.sh
build=${BUILD_DIR:-build}
configure "$build"
cmake --build "$build" -j "$(nproc)" --target orvane_mcp_cli example_server
cli=$build/cli/orvane-mcp
server=$build/examples/example_server

# Prints a command line as it could be typed, then runs it.
show() {
  local word words=()
  for word in "$@"; do
    if [[ $word =~ ^[A-Za-z0-9_./:=@%+-]+$ ]]; then words+=("$word"); else words+=("'$word'"); fi
  done
  echo "\$ orvane-mcp ${words[*]}"
  "$cli" "$@"
  echo
}

if (($#)); then
  show info -- "$@"
  show tools -- "$@"
  exit 0
fi

echo "=== over stdio: the client starts the server as a child process"
show info -- "$server"
show tools -- "$server"
show call add '{"a": 2, "b": 3}' -- "$server"
show --json call echo '{"text": "hello"}' -- "$server"

echo "=== over streamable HTTP"
# The server serves until SIGTERM.
trap 'kill "${example_pid:-}" 2>/dev/null || true; wait "${example_pid:-}" 2>/dev/null || true' EXIT
start_example_http "$server"
show "$example_url" info
show "$example_url" tools
show "$example_url" call add '{"a": 2, "b": 3}'
