// A remote MCP tool presented as an engine tool.
#include "mcp/mcp_tool.hpp"

#include <stdexcept>
#include <utility>

#include "interfaces/run_sync.hpp"
#include "mcp/features/schema_validation.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/session/protocol_session.hpp"

namespace orvane::mcp {
namespace {

// A string member of a content element; anything else reads as empty, so a
// malformed element cannot make rendering fail.
std::string string_member(const json& element, const char* key) {
  const auto it = element.find(key);
  return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

ToolDefinition url_tool_definition(const std::string& name, const std::string& description,
                                   const json& input_schema) {
  ToolDefinition definition;
  definition.name = name;
  definition.description = description;
  definition.input_schema = input_schema;
  definition.raw = json::object();
  definition.raw["name"] = name;
  definition.raw["description"] = description;
  definition.raw["inputSchema"] = input_schema;
  return definition;
}

}  // namespace

std::string render_tool_text(const CallToolResult& result, int indent) {
  if (result.content.is_array()) {
    std::string text;
    for (const json& element : result.content) {
      if (!element.is_object() || string_member(element, "type") != "text") continue;
      if (!text.empty()) text += '\n';
      text += string_member(element, "text");
    }
    if (!text.empty()) return text;
  }
  if (!result.structured_content.is_null()) return result.structured_content.dump(indent);
  if (!result.content.empty()) return result.content.dump(indent);
  return result.raw.dump(indent);
}

MCPTool::MCPTool(std::shared_ptr<detail::ProtocolSession> session, ToolDefinition definition)
    : session_(std::move(session)), definition_(std::move(definition)) {}

MCPTool::MCPTool(const std::string& server_url, const std::string& name,
                 const std::string& description, const json& input_schema)
    : server_url_(server_url), definition_(url_tool_definition(name, description, input_schema)) {}

MCPTool::~MCPTool() = default;

ToolSpec MCPTool::get_definition() const {
  return ToolSpec{definition_.name, definition_.description, definition_.input_schema};
}

std::string MCPTool::get_name() const { return definition_.name; }

// Not a coroutine itself: the base fixes a reference parameter, so the
// arguments are copied here, before the caller's value can go away.
asio::awaitable<std::string, asio::any_io_executor> MCPTool::execute_async(const json& arguments) {
  return execute_text_async(arguments);
}

asio::awaitable<std::string, asio::any_io_executor> MCPTool::execute_text_async(json arguments) {
  const CallToolResult result = co_await execute_result_async(std::move(arguments));
  std::string text = render_tool_text(result);
  if (result.is_error) throw std::runtime_error("MCP tool execution error: " + text);
  co_return text;
}

asio::awaitable<CallToolResult, asio::any_io_executor> MCPTool::execute_result_async(
    json arguments) {
  std::shared_ptr<detail::ProtocolSession> session = session_;
  CallToolResult result;
  if (session) {
    result = co_await session->call_tool_result_async(definition_.name, std::move(arguments));
  } else {
    // A client of its own for this call only: its own connection and
    // handshake, closed when the call ends, however it ends.
    MCPClient client(server_url_);
    result = co_await client.call_tool_result_async(definition_.name, std::move(arguments));
  }
  // A session tool with a schema is thus checked twice: against the
  // session's cache and against its own definition.
  check_structured_content(result, definition_.output_schema);
  co_return result;
}

CallToolResult MCPTool::execute_result(const json& arguments) {
  return async::run_sync<CallToolResult>(execute_result_async(arguments), nullptr);
}

}  // namespace orvane::mcp
