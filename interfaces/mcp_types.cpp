#include "interfaces/mcp_types.hpp"

#include <stdexcept>
#include <utility>

namespace orvane::mcp {
namespace {

const json& require_object(const json& j, const char* what) {
  if (!j.is_object()) throw std::invalid_argument(std::string(what) + " must be a JSON object");
  return j;
}

// Reads an optional string member; a present member of another type is an error.
std::string optional_string(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string())
    throw std::invalid_argument(std::string("member \"") + key + "\" must be a string");
  return it->get<std::string>();
}

std::string required_string(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string())
    throw std::invalid_argument(std::string("member \"") + key + "\" must be a string");
  return it->get<std::string>();
}

// Copies an optional object member into `out`, leaving the default when absent.
void optional_object(const json& j, const char* key, json& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_object())
    throw std::invalid_argument(std::string("member \"") + key + "\" must be an object");
  out = *it;
}

void optional_array(const json& j, const char* key, json& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array())
    throw std::invalid_argument(std::string("member \"") + key + "\" must be an array");
  out = *it;
}

}  // namespace

ToolDefinition ToolDefinition::from_json(const json& j) {
  require_object(j, "tool definition");
  ToolDefinition tool;
  tool.name = required_string(j, "name");
  tool.title = optional_string(j, "title");
  tool.description = optional_string(j, "description");
  optional_array(j, "icons", tool.icons);
  optional_object(j, "inputSchema", tool.input_schema);
  optional_object(j, "outputSchema", tool.output_schema);
  optional_object(j, "annotations", tool.annotations);
  optional_object(j, "execution", tool.execution);
  optional_object(j, "_meta", tool.meta);
  tool.raw = j;
  return tool;
}

CallToolResult CallToolResult::from_json(const json& j) {
  require_object(j, "tools/call result");
  CallToolResult result;
  optional_array(j, "content", result.content);
  if (auto it = j.find("structuredContent"); it != j.end()) result.structured_content = *it;
  if (auto it = j.find("isError"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) throw std::invalid_argument("member \"isError\" must be a boolean");
    result.is_error = it->get<bool>();
  }
  optional_object(j, "_meta", result.meta);
  result.raw = j;
  return result;
}

InitializeResult InitializeResult::from_json(const json& j) {
  require_object(j, "initialize result");
  InitializeResult result;
  result.protocol_version = required_string(j, "protocolVersion");
  optional_object(j, "capabilities", result.capabilities);
  optional_object(j, "serverInfo", result.server_info);
  result.instructions = optional_string(j, "instructions");
  result.raw = j;
  return result;
}

ListToolsPage ListToolsPage::from_json(const json& j) {
  require_object(j, "tools/list result");
  ListToolsPage page;
  auto tools = j.find("tools");
  if (tools == j.end() || !tools->is_array())
    throw std::invalid_argument("member \"tools\" must be an array");
  page.tools.reserve(tools->size());
  for (const json& tool : *tools) page.tools.push_back(ToolDefinition::from_json(tool));
  if (auto it = j.find("nextCursor"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) throw std::invalid_argument("member \"nextCursor\" must be a string");
    page.next_cursor = it->get<std::string>();
  }
  optional_object(j, "_meta", page.meta);
  page.raw = j;
  return page;
}

MCPError::MCPError(int code, std::string message, json data)
    : std::runtime_error(std::move(message)), code_(code), data_(std::move(data)) {}

MCPTransportError::MCPTransportError(MCPFailure failure, std::string message, int status)
    : std::runtime_error(std::move(message)), failure_(failure), status_(status) {}

}  // namespace orvane::mcp
