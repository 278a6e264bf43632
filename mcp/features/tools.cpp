// Tool discovery and invocation, and the session's tool members, which forward here.
#include "mcp/features/tools.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mcp/features/paging.hpp"
#include "mcp/features/param_headers.hpp"
#include "mcp/features/schema_validation.hpp"
#include "mcp/features/tasks.hpp"
#include "mcp/session/era_lifecycle.hpp"
#include "mcp/session/lifecycle_2026_07_28.hpp"

namespace orvane::mcp::detail {
namespace {

json call_params(std::string name, json arguments) {
  json params = json::object();
  params["name"] = std::move(name);
  params["arguments"] = std::move(arguments);
  return params;
}

// The 2026-07-28 lifecycle that requests of `session` go under, if they do.
Lifecycle_2026_07_28* modern_lifecycle(ProtocolSession& session) {
  if (auto* era = dynamic_cast<EraLifecycle*>(&session.lifecycle()))
    return era->modern() ? &era->modern_lifecycle() : nullptr;
  return dynamic_cast<Lifecycle_2026_07_28*>(&session.lifecycle());
}

// The lifecycle that mirrors annotated arguments into headers for `session`, if any.
Lifecycle_2026_07_28* mirroring_lifecycle(ProtocolSession& session) {
  Lifecycle_2026_07_28* modern = modern_lifecycle(session);
  return modern && modern->mirrors_params() ? modern : nullptr;
}

// Tells the session's log listener, on its event thread as a server's log line would be, that
// a tool was left out of a listing. The reason's server text is escaped already.
void tell_rejected(ProtocolSession& session, const std::string& reason) {
  if (!session.dispatcher().handlers().on_log) return;
  json notice = json::object();
  notice["jsonrpc"] = "2.0";
  notice["method"] = "notifications/message";
  notice["params"] = {{"level", "warning"}, {"logger", "client"}, {"data", reason}};
  session.dispatcher().deliver(std::move(notice));
}

// The annotated arguments of each listed tool, kept for the headers of later calls; the
// names of the tools whose annotations are invalid, which a listing leaves out.
std::unordered_set<std::string> keep_param_headers(ProtocolSession& session,
                                                   const ListToolsPage& page) {
  std::unordered_set<std::string> rejected;
  Lifecycle_2026_07_28* modern = mirroring_lifecycle(session);
  if (!modern) return rejected;
  for (const ToolDefinition& tool : page.tools) {
    json entry = tool.raw;
    if (!entry.is_object() || !entry.contains("inputSchema")) {
      entry = json::object();
      entry["name"] = tool.name;
      entry["inputSchema"] = tool.input_schema;
    }
    if (std::optional<std::string> reason = invalid_param_headers_reason(entry)) {
      rejected.insert(tool.name);
      if (modern->note_rejected(tool.name)) tell_rejected(session, *reason);
      continue;
    }
    modern->keep_param_headers(tool.name, read_param_headers(tool.input_schema));
  }
  return rejected;
}

void drop_rejected(std::vector<ToolDefinition>& tools,
                   const std::unordered_set<std::string>& rejected) {
  if (rejected.empty()) return;
  std::erase_if(tools,
                [&rejected](const ToolDefinition& tool) { return rejected.contains(tool.name); });
}

// What a listed page tells later calls: each tool's output schema and task kind, and its
// annotated arguments; returns the tools a listing leaves out.
std::unordered_set<std::string> store_page(ProtocolSession& session, const ListToolsPage& page,
                                           bool first) {
  std::unordered_set<std::string> rejected = keep_param_headers(session, page);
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
  return rejected;
}

// Whether the tools of `session` have been listed since they last changed, or `name` is known.
bool tool_known(ProtocolSession& session, const std::string& name) {
  const std::shared_ptr<ClientMetadata>& metadata = session.get_metadata();
  std::lock_guard lock(metadata->mutex);
  return metadata->output_schemas.contains(name) ||
         (metadata->tools_listed && !session.dispatcher().tools_changed());
}

// Lists the tools first when a call of `name` may need headers its listing asks for: only
// under 2026-07-28 over HTTP, on a server that has tools.
asio::awaitable<void, asio::any_io_executor> list_for_headers_async(ProtocolSession& session,
                                                                    std::string name,
                                                                    CallOptions options) {
  if (!mirroring_lifecycle(session)) co_return;
  if (!session.get_initialize_result().capabilities.contains("tools")) co_return;
  if (tool_known(session, name)) co_return;
  co_await list_all_tools_async(session, std::move(options));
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
  drop_rejected(page.tools, store_page(session, page, !cursor));
  co_return page;
}

ListToolsPage list_tools(ProtocolSession& session, std::optional<std::string> cursor,
                         CallOptions options) {
  return run_operation(list_tools_async(session, std::move(cursor), std::move(options)));
}

asio::awaitable<std::vector<ToolDefinition>, asio::any_io_executor> list_all_tools_async(
    ProtocolSession& session, CallOptions options) {
  std::unordered_set<std::string> rejected;
  std::vector<ToolDefinition> tools = co_await list_every_page<ListToolsPage, ToolDefinition>(
      session, "tools/list", &ListToolsPage::tools, std::move(options),
      [&session, &rejected](const ListToolsPage& page, bool first) {
        rejected.merge(store_page(session, page, first));
      });
  drop_rejected(tools, rejected);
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
  co_await list_for_headers_async(session, name, bounds_of(options));
  const bool as_task = co_await needs_task_async(session, name, bounds_of(options));
  if (as_task) {
    co_return co_await tool_result_by_task_async(session, std::move(name), std::move(arguments),
                                                 bounds_of(options));
  }
  if (!mirroring_lifecycle(session)) {
    co_return co_await session.rpc_call_async(
        "tools/call", call_params(std::move(name), std::move(arguments)), std::move(options));
  }
  // A server that finds the headers wrong may list the tool otherwise by now: listed again,
  // the call goes once more.
  CallOptions again = options;
  try {
    co_return co_await session.rpc_call_async("tools/call", call_params(name, arguments),
                                              std::move(options));
  } catch (const MCPError& e) {
    if (e.kind() != MCPErrorKind::HeaderMismatch) throw;
  }
  co_await list_all_tools_async(session, bounds_of(again));
  co_return co_await session.rpc_call_async(
      "tools/call", call_params(std::move(name), std::move(arguments)), std::move(again));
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
