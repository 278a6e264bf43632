// Tool discovery and invocation, and the session's tool members, which forward here.
#include "mcp/features/tools.hpp"

#include <mutex>
#include <utility>

#include "mcp/features/paging.hpp"
#include "mcp/features/schema_validation.hpp"
#include "mcp/features/tasks.hpp"

namespace orvane::mcp::detail {
namespace {

json call_params(std::string name, json arguments) {
  json params = json::object();
  params["name"] = std::move(name);
  params["arguments"] = std::move(arguments);
  return params;
}

// What a listed page tells later calls: each tool's output schema and task kind.
void store_page(ProtocolSession& session, const ListToolsPage& page, bool first) {
  {
    const std::shared_ptr<ClientMetadata>& metadata = session.get_metadata();
    std::lock_guard lock(metadata->mutex);
    for (const ToolDefinition& tool : page.tools) {
      metadata->output_schemas[tool.name] = tool.output_schema;
      if (tool.task_support == TaskSupport::Required) {
        metadata->task_tools.insert(tool.name);
      } else {
        metadata->task_tools.erase(tool.name);
      }
    }
  }
  if (first) session.dispatcher().clear_tools_changed();
}

// Whether tools/call must go as a task for `name`; lists the tools first when the server
// accepts tasks and the tool's kind is not known yet.
asio::awaitable<bool, asio::any_io_executor> needs_task_async(ProtocolSession& session,
                                                              std::string name,
                                                              CallOptions options) {
  // Only a server that takes tools/call as a task has tools that need it.
  if (!accepts_tool_tasks(session)) co_return false;
  const std::shared_ptr<ClientMetadata> metadata = session.get_metadata();
  bool known = false;
  {
    std::lock_guard lock(metadata->mutex);
    known = metadata->output_schemas.contains(name) ||
            (metadata->tools_listed && !session.dispatcher().tools_changed());
  }
  // The taskSupport of a tool is only in its listing.
  if (!known) co_await list_all_tools_async(session, std::move(options));
  std::lock_guard lock(metadata->mutex);
  co_return metadata->task_tools.contains(name);
}

}  // namespace

asio::awaitable<ListToolsPage, asio::any_io_executor> list_tools_async(
    ProtocolSession& session, std::optional<std::string> cursor, CallOptions options) {
  ListToolsPage page = co_await operation_result<ListToolsPage>(
      session, "tools/list", cursor_params(cursor), std::move(options));
  store_page(session, page, !cursor);
  co_return page;
}

ListToolsPage list_tools(ProtocolSession& session, std::optional<std::string> cursor,
                         CallOptions options) {
  return run_operation(list_tools_async(session, std::move(cursor), std::move(options)));
}

asio::awaitable<std::vector<ToolDefinition>, asio::any_io_executor> list_all_tools_async(
    ProtocolSession& session, CallOptions options) {
  std::vector<ToolDefinition> tools = co_await list_every_page<ListToolsPage, ToolDefinition>(
      session, "tools/list", &ListToolsPage::tools, std::move(options),
      [&session](const ListToolsPage& page, bool first) { store_page(session, page, first); });
  const std::shared_ptr<ClientMetadata>& metadata = session.get_metadata();
  std::lock_guard lock(metadata->mutex);
  metadata->tools_listed = true;
  co_return tools;
}

std::vector<ToolDefinition> list_all_tools(ProtocolSession& session, CallOptions options) {
  return run_operation(list_all_tools_async(session, std::move(options)));
}

asio::awaitable<json, asio::any_io_executor> call_tool_async(ProtocolSession& session,
                                                             std::string name, json arguments,
                                                             CallOptions options) {
  co_await session.ready_async(options.deadline, options.cancel);
  const bool as_task = co_await needs_task_async(session, name, bounds_of(options));
  if (as_task) {
    co_return co_await tool_result_by_task_async(session, std::move(name), std::move(arguments),
                                                 bounds_of(options));
  }
  co_return co_await session.rpc_call_async(
      "tools/call", call_params(std::move(name), std::move(arguments)), std::move(options));
}

json call_tool(ProtocolSession& session, std::string name, json arguments, CallOptions options) {
  return run_operation(
      call_tool_async(session, std::move(name), std::move(arguments), std::move(options)));
}

asio::awaitable<CallToolResult, asio::any_io_executor> call_tool_result_async(
    ProtocolSession& session, std::string name, json arguments, CallOptions options) {
  json answer = co_await call_tool_async(session, name, std::move(arguments), std::move(options));
  co_return checked_tool_result(session, name, answer);
}

CallToolResult call_tool_result(ProtocolSession& session, std::string name, json arguments,
                                CallOptions options) {
  return run_operation(
      call_tool_result_async(session, std::move(name), std::move(arguments), std::move(options)));
}

CallToolResult checked_tool_result(const ProtocolSession& session, const std::string& name,
                                   const json& payload) {
  CallToolResult result = parse_mcp_result<CallToolResult>(payload);
  const std::shared_ptr<ClientMetadata>& metadata = session.get_metadata();
  json schema;
  {
    std::lock_guard lock(metadata->mutex);
    auto it = metadata->output_schemas.find(name);
    if (it == metadata->output_schemas.end()) return result;
    schema = it->second;
  }
  // Checked before and regardless of the result's isError flag.
  check_structured_content(result, schema);
  return result;
}

// The session's tool members, as the protocol core has always offered them.

asio::awaitable<ListToolsPage, asio::any_io_executor> ProtocolSession::list_tools_async(
    std::optional<std::string> cursor) {
  return detail::list_tools_async(*this, std::move(cursor));
}

ListToolsPage ProtocolSession::list_tools(const std::optional<std::string>& cursor) {
  return detail::list_tools(*this, cursor);
}

std::vector<ToolDefinition> ProtocolSession::get_tool_definitions() {
  return detail::list_all_tools(*this);
}

asio::awaitable<json, asio::any_io_executor> ProtocolSession::call_tool_async(std::string name,
                                                                              json arguments) {
  return detail::call_tool_async(*this, std::move(name), std::move(arguments));
}

json ProtocolSession::call_tool(const std::string& name, const json& arguments) {
  return detail::call_tool(*this, name, arguments);
}

asio::awaitable<CallToolResult, asio::any_io_executor> ProtocolSession::call_tool_result_async(
    std::string name, json arguments) {
  return detail::call_tool_result_async(*this, std::move(name), std::move(arguments));
}

CallToolResult ProtocolSession::call_tool_result(const std::string& name, const json& arguments) {
  return detail::call_tool_result(*this, name, arguments);
}

}  // namespace orvane::mcp::detail
