// Tasks: a tool call made a task, polled with the server's interval, each wait bounded by the
// caller's deadline and token.
#include "mcp/features/tasks.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "mcp/features/paging.hpp"
#include "mcp/features/tools.hpp"
#include "mcp/session/transport_errors.hpp"

namespace orvane::mcp::detail {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

json task_id_params(std::string task_id) {
  json params = json::object();
  params["taskId"] = std::move(task_id);
  return params;
}

// "tools/call" with the task member; the server's answer unparsed.
asio::awaitable<json, asio::any_io_executor> task_call(ProtocolSession& session, std::string name,
                                                       json arguments,
                                                       std::optional<std::int64_t> ttl_ms,
                                                       CallOptions options) {
  co_await session.ready_async(options.deadline, options.cancel);
  // The protocol forbids task-augmenting a server that did not declare it.
  if (!accepts_tool_tasks(session)) {
    throw std::runtime_error("MCP server does not accept tools/call as a task");
  }
  json params = json::object();
  params["name"] = std::move(name);
  params["arguments"] = std::move(arguments);
  params["task"] = json::object();
  if (ttl_ms) params["task"]["ttl"] = *ttl_ms;
  co_return co_await session.rpc_call_async("tools/call", std::move(params), std::move(options));
}

std::chrono::milliseconds poll_interval(const Task& task) {
  if (!task.poll_interval_ms) return default_task_poll_interval;
  return std::clamp(std::chrono::milliseconds(*task.poll_interval_ms), min_task_poll_interval,
                    max_task_poll_interval);
}

// Sleeps `interval`, or less when the deadline comes first or the token is
// cancelled, which then throw as a request's bounds do. The token is checked
// every slice instead of subscribed to, so that this wait leaves nothing in
// the awaiting coroutine's cancellation state for the next request to meet.
asio::awaitable<void, asio::any_io_executor> pause(std::chrono::milliseconds interval,
                                                   Deadline deadline,
                                                   std::shared_ptr<graph::CancelToken> cancel) {
  constexpr std::chrono::milliseconds slice{20};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Deadline end = std::min(deadline, std::chrono::steady_clock::now() + interval);
  for (;;) {
    if (cancel && cancel->is_cancelled()) throw cancelled_error();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) throw deadline_elapsed_error();
    if (now >= end) co_return;
    timer.expires_at(std::min(end, now + slice));
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const std::system_error&) {
      throw cancelled_error();  // the awaiting coroutine was cancelled
    }
  }
}

// Polls until the task ends or needs input.
asio::awaitable<Task, asio::any_io_executor> wait_for_task(ProtocolSession& session,
                                                           std::string task_id,
                                                           CallOptions options) {
  for (;;) {
    Task task = co_await get_task_async(session, task_id, bounds_of(options));
    if (is_terminal(task.status) || task.status == TaskStatus::InputRequired) co_return task;
    co_await pause(poll_interval(task), options.deadline, options.cancel);
  }
}

}  // namespace

bool accepts_tool_tasks(const ProtocolSession& session) {
  const json capabilities = session.get_initialize_result().capabilities;
  const json::json_pointer path("/tasks/requests/tools/call");
  return capabilities.contains(path) && !capabilities.at(path).is_null();
}

asio::awaitable<CreateTaskResult, asio::any_io_executor> call_tool_task_async(
    ProtocolSession& session, std::string name, json arguments, std::optional<std::int64_t> ttl_ms,
    CallOptions options) {
  json answer = co_await task_call(session, std::move(name), std::move(arguments), ttl_ms,
                                   std::move(options));
  co_return parse_mcp_result<CreateTaskResult>(answer);
}

CreateTaskResult call_tool_task(ProtocolSession& session, std::string name, json arguments,
                                std::optional<std::int64_t> ttl_ms, CallOptions options) {
  return run_operation(call_tool_task_async(session, std::move(name), std::move(arguments), ttl_ms,
                                            std::move(options)));
}

asio::awaitable<Task, asio::any_io_executor> get_task_async(ProtocolSession& session,
                                                            std::string task_id,
                                                            CallOptions options) {
  return operation_result<Task>(session, "tasks/get", task_id_params(std::move(task_id)),
                                std::move(options));
}

Task get_task(ProtocolSession& session, std::string task_id, CallOptions options) {
  return run_operation(get_task_async(session, std::move(task_id), std::move(options)));
}

asio::awaitable<Task, asio::any_io_executor> cancel_task_async(ProtocolSession& session,
                                                               std::string task_id,
                                                               CallOptions options) {
  return operation_result<Task>(session, "tasks/cancel", task_id_params(std::move(task_id)),
                                std::move(options));
}

Task cancel_task(ProtocolSession& session, std::string task_id, CallOptions options) {
  return run_operation(cancel_task_async(session, std::move(task_id), std::move(options)));
}

asio::awaitable<ListTasksPage, asio::any_io_executor> list_tasks_async(
    ProtocolSession& session, std::optional<std::string> cursor, CallOptions options) {
  return operation_result<ListTasksPage>(session, "tasks/list", cursor_params(cursor),
                                         std::move(options));
}

ListTasksPage list_tasks(ProtocolSession& session, std::optional<std::string> cursor,
                         CallOptions options) {
  return run_operation(list_tasks_async(session, std::move(cursor), std::move(options)));
}

asio::awaitable<json, asio::any_io_executor> get_task_result_async(ProtocolSession& session,
                                                                   std::string task_id,
                                                                   CallOptions options) {
  const Task task = co_await wait_for_task(session, task_id, bounds_of(options));
  if (task.status == TaskStatus::Cancelled) throw std::runtime_error("MCP task was cancelled");
  co_return co_await operation_request(session, "tasks/result", task_id_params(std::move(task_id)),
                                       std::move(options));
}

json get_task_result(ProtocolSession& session, std::string task_id, CallOptions options) {
  return run_operation(get_task_result_async(session, std::move(task_id), std::move(options)));
}

asio::awaitable<json, asio::any_io_executor> tool_result_by_task_async(ProtocolSession& session,
                                                                       std::string name,
                                                                       json arguments,
                                                                       CallOptions options) {
  json answer = co_await task_call(session, std::move(name), std::move(arguments), std::nullopt,
                                   bounds_of(options));
  // Not made a task after all: this is already the tool's result.
  if (!answer.contains("task")) co_return answer;
  const CreateTaskResult created = parse_mcp_result<CreateTaskResult>(answer);
  try {
    co_return co_await get_task_result_async(session, created.task.task_id, std::move(options));
  } catch (const MCPTransportError& e) {
    // A call given up leaves no task of its own running at the server.
    if (e.failure() == MCPFailure::Timeout || e.failure() == MCPFailure::Cancelled) {
      session.post_request("tasks/cancel", task_id_params(created.task.task_id));
    }
    throw;
  }
}

json tool_result_by_task(ProtocolSession& session, std::string name, json arguments,
                         CallOptions options) {
  return run_operation(tool_result_by_task_async(session, std::move(name), std::move(arguments),
                                                 std::move(options)));
}

asio::awaitable<CallToolResult, asio::any_io_executor> call_tool_as_task_async(
    ProtocolSession& session, std::string name, json arguments, CallOptions options) {
  json payload =
      co_await tool_result_by_task_async(session, name, std::move(arguments), std::move(options));
  co_return checked_tool_result(session, name, payload);
}

CallToolResult call_tool_as_task(ProtocolSession& session, std::string name, json arguments,
                                 CallOptions options) {
  return run_operation(
      call_tool_as_task_async(session, std::move(name), std::move(arguments), std::move(options)));
}

}  // namespace orvane::mcp::detail
