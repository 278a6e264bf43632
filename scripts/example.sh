#!/usr/bin/env bash
# Installs what is needed, builds the command-line client orvane-mcp and the
# bundled example MCP server, and runs the client against the server over
# stdio and over streamable HTTP. With arguments, they are the command line
# of another stdio MCP server to look at instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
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
# The server prints one line, "listening http://127.0.0.1:PORT/mcp", and
# serves until SIGTERM.
out=$(mktemp)
"$server" --http 127.0.0.1:0 >"$out" </dev/null &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$out"' EXIT
url=""
for _ in $(seq 200); do
  url=$(sed -n 's/^listening //p' "$out")
  if [ -n "$url" ] || ! kill -0 "$pid" 2>/dev/null; then break; fi
  sleep 0.05
done
if [ -z "$url" ]; then
  echo "the example server did not start serving HTTP" >&2
  exit 1
fi
show "$url" info
show "$url" tools
show "$url" call add '{"a": 2, "b": 3}'
