#pragma once
// Server configurations in the common "mcpServers" form, read from a JSON
// value that the caller loaded (the library opens no file):
//
//   {"mcpServers": {
//      "files": {"command": "npx", "args": ["-y", "some-server"], "env": {"K": "V"},
//                "cwd": "/srv"},
//      "remote": {"url": "https://example.test/mcp", "headers": {"Authorization": "..."}}}}
//
// A server has either "command" (with optional "args", "env", "cwd") or
// "url" (with optional "headers"), never both. Other keys are ignored.
// Every error is std::invalid_argument naming the server:
// "MCP server configuration \"NAME\": ..." (the name escaped).
#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "mcp/http/mcp_client_config.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/stdio/stdio_client_config.hpp"

namespace orvane::mcp {

// Longest server name accepted; names are 1 to 128 of [A-Za-z0-9_.-].
inline constexpr std::size_t max_server_name_bytes = 128;

// A server reached over streamable HTTP.
struct HttpServerConfig {
  std::string url;
  MCPClientConfig config;  // the headers from "headers", other settings default
};

struct ServerConfig {
  std::string name;
  // A child process: argv = command then args; with "env", the host's
  // environment with those entries added or replaced (Replace mode).
  std::variant<StdioClientConfig, HttpServerConfig> transport;

  bool is_stdio() const noexcept { return std::holds_alternative<StdioClientConfig>(transport); }
};

// Reads every server of `value`'s "mcpServers" object, in name order.
// Throws std::invalid_argument when `value` has no such object ("MCP server
// configuration needs an \"mcpServers\" object") or for the first bad
// entry. Starts nothing.
ORVANE_API std::vector<ServerConfig> parse_server_configs(const json& value);

// A client for `config`: a stdio server is started now. Throws as the
// client's constructors do, the message prefixed with the server's name.
ORVANE_API MCPClient make_client(const ServerConfig& config);

// Parses `value` and makes a client per server, in name order. When one
// fails, the clients made before it are shut down before the error is
// thrown, so no child is left running.
ORVANE_API std::vector<std::pair<std::string, MCPClient>> make_clients(const json& value);

}  // namespace orvane::mcp
