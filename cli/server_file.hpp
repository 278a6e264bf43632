#pragma once
// The servers of a configuration file in the "mcpServers" form, the file an
// editor keeps its MCP servers in: --config FILE [--server NAME] and the
// servers command.
#include <ostream>
#include <vector>

#include "cli/command_line.hpp"
#include "mcp/server_config.hpp"

namespace orvane::cli {

// Every server of options.config_file, in name order. Throws UsageError for
// a file that cannot be read (at most max_argument_bytes), is not JSON or
// not a valid configuration.
std::vector<mcp::ServerConfig> read_server_file(const std::string& path);

// Puts the server of options.config_file named options.server_name (or the
// file's only server) in `options` as if given on the command line: its URL
// and headers, or its command, working directory and environment. What the
// command line gives as well is added (-H, -e) or wins (-C). Then checks the
// options as parse_command_line does. Throws UsageError.
void use_server_from_file(Options& options);

// The servers command: one line per server, its name and its command line
// or URL, escaped; with `as_json` an array of {"name", "command": [...]} or
// {"name", "url"}. Environment and headers are left out: they may hold
// secrets.
void list_servers(const std::vector<mcp::ServerConfig>& servers, bool as_json, std::ostream& out);

}  // namespace orvane::cli
