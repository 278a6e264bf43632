#pragma once
// The commands on a server's resources, prompts and completions: resources,
// templates, read, prompts, prompt and complete. Each prints to `out`; text
// from the server is escaped (cli/terminal_text), --json output is exact JSON.
#include <map>
#include <ostream>
#include <string>

#include "cli/command_line.hpp"
#include "cli/command_stop.hpp"
#include "mcp/client.hpp"

namespace orvane::cli {

// The tools, each with its parameters ("<name:type>" required, "[name:type]"
// optional) and the first line of its description; with `as_json` their
// definitions.
void print_tools(mcp::MCPClient& client, bool as_json, std::ostream& out);
// One tool: its name, title, whole description, parameters, and input and
// output schemas as JSON; with `as_json` its definition. Throws UnknownName
// when the server lists no such tool.
void print_tool(mcp::MCPClient& client, const std::string& name, bool as_json, std::ostream& out);

// Every request is bounded by `bounds`.
void print_resources(mcp::MCPClient& client, bool as_json, const CommandBounds& bounds,
                     std::ostream& out);
void print_templates(mcp::MCPClient& client, bool as_json, const CommandBounds& bounds,
                     std::ostream& out);

// Text contents go to `out`. Binary contents are never written there raw:
// with `output_file` every content, text or binary, is written to that file
// one after the other, and nothing to `out`; with `as_json` the result is
// printed with binary contents as base64 ("blob"), and the file is written
// too when named. Without either, binary contents are refused: UsageError,
// and nothing is printed. A file that cannot be written is a UsageError too.
void read_resource(mcp::MCPClient& client, const std::string& uri, const std::string& output_file,
                   bool as_json, const CommandBounds& bounds, std::ostream& out);

void print_prompts(mcp::MCPClient& client, bool as_json, const CommandBounds& bounds,
                   std::ostream& out);

// Each message as "ROLE: TEXT"; content other than text as content_text shows it.
void print_prompt(mcp::MCPClient& client, const std::string& name,
                  const std::map<std::string, std::string>& arguments, bool as_json,
                  const CommandBounds& bounds, std::ostream& out);

// One value a line (newlines in a value escaped). When the server has more
// than it sent, `notes` says so.
void print_completions(mcp::MCPClient& client, const Options& options,
                       const std::map<std::string, std::string>& context,
                       const CommandBounds& bounds, std::ostream& out, std::ostream& notes);

// One content block as a person reads it, escaped: text as it is; an image
// or audio as "[image MIME, N bytes]"; a resource link as "[resource link
// URI, name NAME, MIME, N bytes]" (what the server told of it); an embedded
// resource as "[resource URI, MIME, N bytes]", followed by its text on the
// next line when it holds text; anything else as JSON.
std::string content_text(const mcp::ContentBlock& block);

// A tool result as call prints it, escaped: its content blocks one after the
// other (content_text), else its structured content as JSON, else the whole
// result as JSON.
std::string tool_result_text(const mcp::CallToolResult& result);

// Standard base64 with padding.
std::string encode_base64(std::string_view bytes);

}  // namespace orvane::cli
