#pragma once
// The commands on a server's resources, prompts and completions: resources,
// templates, read, prompts, prompt and complete. Each prints to `out`; text
// from the server is escaped (cli/terminal_text), --json output is exact JSON.
#include <map>
#include <ostream>
#include <string>

#include "cli/command_line.hpp"
#include "mcp/client.hpp"

namespace orvane::cli {

void print_resources(mcp::MCPClient& client, bool as_json, std::ostream& out);
void print_templates(mcp::MCPClient& client, bool as_json, std::ostream& out);

// Text contents go to `out`. Binary contents are never written there raw:
// with `output_file` every content, text or binary, is written to that file
// one after the other, and nothing to `out`; with `as_json` the result is
// printed with binary contents as base64 ("blob"), and the file is written
// too when named. Without either, binary contents are refused: UsageError,
// and nothing is printed. A file that cannot be written is a UsageError too.
void read_resource(mcp::MCPClient& client, const std::string& uri, const std::string& output_file,
                   bool as_json, std::ostream& out);

void print_prompts(mcp::MCPClient& client, bool as_json, std::ostream& out);

// Each message as "ROLE: TEXT"; content other than text is shown as JSON, as
// call shows a result without text.
void print_prompt(mcp::MCPClient& client, const std::string& name,
                  const std::map<std::string, std::string>& arguments, bool as_json,
                  std::ostream& out);

// One value a line (newlines in a value escaped). When the server has more
// than it sent, `notes` says so.
void print_completions(mcp::MCPClient& client, const Options& options,
                       const std::map<std::string, std::string>& context, std::ostream& out,
                       std::ostream& notes);

// Standard base64 with padding.
std::string encode_base64(std::string_view bytes);

}  // namespace orvane::cli
