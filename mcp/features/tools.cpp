// Tool discovery ("tools/list", page by page) and invocation ("tools/call")
// of ProtocolSession, with the output-schema cache that typed calls check.
// Each blocking form runs its coroutine form to completion: one event loop
// for the implicit handshake and the call together.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "interfaces/run_sync.hpp"
#include "mcp/features/schema_validation.hpp"
#include "mcp/features/server_features.hpp"
#include "mcp/session/protocol_session.hpp"

namespace orvane::mcp::detail {
namespace {

// Most "tools/list" pages that get_tool_definitions fetches. Only a cursor
// repeated back to back is a protocol error; a server that cycles through
// cursors or invents new ones without end would otherwise keep the caller
// paging forever. Real servers need a handful of pages.
constexpr std::size_t kMaxToolListPages = 10000;

json list_params(const std::optional<std::string>& cursor) {
  json params = json::object();
  if (cursor) params["cursor"] = *cursor;  // an empty cursor is sent as such
  return params;
}

json call_params(std::string name, json arguments) {
  json params = json::object();
  params["name"] = std::move(name);
  params["arguments"] = std::move(arguments);
  return params;
}

}  // namespace

asio::awaitable<ListToolsPage, asio::any_io_executor> ProtocolSession::list_tools_async(
    std::optional<std::string> cursor) {
  co_await initialize_async(DEFAULT_CLIENT_NAME);
  json params = list_params(cursor);
  json answer =
      co_await rpc_call_async("tools/list", std::move(params), time_point::max(), nullptr);
  ListToolsPage page = parse_mcp_result<ListToolsPage>(answer);
  store_output_schemas(page);
  if (!cursor) dispatcher_->clear_tools_changed();
  co_return page;
}

ListToolsPage ProtocolSession::list_tools(const std::optional<std::string>& cursor) {
  return async::run_sync<ListToolsPage>(list_tools_async(cursor), nullptr);
}

asio::awaitable<std::vector<ToolDefinition>, asio::any_io_executor>
ProtocolSession::list_all_tools_async(time_point deadline,
                                      std::shared_ptr<graph::CancelToken> cancel) {
  co_await ready_async(deadline, cancel);
  std::vector<ToolDefinition> tools;
  std::optional<std::string> cursor;
  for (std::size_t pages = 1;; ++pages) {
    json params = list_params(cursor);
    json answer = co_await rpc_call_async("tools/list", std::move(params), deadline, cancel);
    ListToolsPage page = parse_mcp_result<ListToolsPage>(answer);
    store_output_schemas(page);
    if (!cursor) dispatcher_->clear_tools_changed();
    for (ToolDefinition& tool : page.tools) tools.push_back(std::move(tool));
    if (!page.next_cursor) {
      std::lock_guard lock(metadata_->mutex);
      metadata_->tools_listed = true;
      co_return tools;
    }
    if (cursor && *cursor == *page.next_cursor) {
      throw std::runtime_error("MCP tools/list returned the same nextCursor repeatedly");
    }
    if (pages == kMaxToolListPages) {
      throw std::runtime_error("MCP tools/list exceeded the limit of " +
                               std::to_string(kMaxToolListPages) + " pages");
    }
    cursor = std::move(page.next_cursor);
  }
}

std::vector<ToolDefinition> ProtocolSession::get_tool_definitions() {
  return async::run_sync<std::vector<ToolDefinition>>(
      list_all_tools_async(time_point::max(), nullptr), nullptr);
}

asio::awaitable<bool, asio::any_io_executor> ProtocolSession::needs_task_async(
    const std::string& name, time_point deadline, std::shared_ptr<graph::CancelToken> cancel) {
  // Only a server that takes tools/call as a task has tools that need it.
  if (!accepts_tool_tasks(*this)) co_return false;
  bool known = false;
  {
    std::lock_guard lock(metadata_->mutex);
    known = metadata_->output_schemas.contains(name) ||
            (metadata_->tools_listed && !dispatcher_->tools_changed());
  }
  // The taskSupport of a tool is only in its listing.
  if (!known) co_await list_all_tools_async(deadline, cancel);
  std::lock_guard lock(metadata_->mutex);
  co_return metadata_->task_tools.contains(name);
}

asio::awaitable<json, asio::any_io_executor> ProtocolSession::call_tool_async(std::string name,
                                                                              json arguments) {
  return call_tool_async(std::move(name), std::move(arguments), CallOptions{});
}

asio::awaitable<json, asio::any_io_executor> ProtocolSession::call_tool_async(std::string name,
                                                                              json arguments,
                                                                              CallOptions options) {
  co_await ready_async(options.deadline, options.cancel);
  if (co_await needs_task_async(name, options.deadline, options.cancel)) {
    co_return co_await tool_result_by_task_async(*this, std::move(name), std::move(arguments),
                                                 options.deadline, std::move(options.cancel));
  }
  json params = call_params(std::move(name), std::move(arguments));
  co_return co_await rpc_call_async("tools/call", std::move(params), std::move(options));
}

asio::awaitable<void, asio::any_io_executor> ProtocolSession::ping_async(CallOptions options) {
  co_await ready_async(options.deadline, options.cancel);
  json params = json::object();
  co_await rpc_call_async("ping", std::move(params), std::move(options));
}

asio::awaitable<void, asio::any_io_executor> ProtocolSession::set_log_level_async(
    std::string level, CallOptions options) {
  co_await ready_async(options.deadline, options.cancel);
  json params = json::object();
  params["level"] = std::move(level);
  co_await rpc_call_async("logging/setLevel", std::move(params), std::move(options));
}

json ProtocolSession::call_tool(const std::string& name, const json& arguments) {
  return async::run_sync<json>(call_tool_async(name, arguments), nullptr);
}

asio::awaitable<CallToolResult, asio::any_io_executor> ProtocolSession::call_tool_result_async(
    std::string name, json arguments) {
  return call_tool_result_async(std::move(name), std::move(arguments), CallOptions{});
}

asio::awaitable<CallToolResult, asio::any_io_executor> ProtocolSession::call_tool_result_async(
    std::string name, json arguments, CallOptions options) {
  json answer = co_await call_tool_async(name, std::move(arguments), std::move(options));
  CallToolResult result = parse_mcp_result<CallToolResult>(answer);
  check_cached_schema(name, result);
  co_return result;
}

CallToolResult ProtocolSession::call_tool_result(const std::string& name, const json& arguments) {
  return async::run_sync<CallToolResult>(call_tool_result_async(name, arguments), nullptr);
}

void ProtocolSession::store_output_schemas(const ListToolsPage& page) {
  std::lock_guard lock(metadata_->mutex);
  for (const ToolDefinition& tool : page.tools) {
    metadata_->output_schemas[tool.name] = tool.output_schema;
    if (tool.task_support == TaskSupport::Required) {
      metadata_->task_tools.insert(tool.name);
    } else {
      metadata_->task_tools.erase(tool.name);
    }
  }
}

void ProtocolSession::check_cached_schema(const std::string& name,
                                          const CallToolResult& result) const {
  json schema;
  bool cached = false;
  {
    std::lock_guard lock(metadata_->mutex);
    if (auto it = metadata_->output_schemas.find(name); it != metadata_->output_schemas.end()) {
      schema = it->second;
      cached = true;
    }
  }
  // Checked before and regardless of the result's isError flag; a cached
  // null means the tool advertised no schema.
  if (cached) check_structured_content(result, schema);
}

}  // namespace orvane::mcp::detail
