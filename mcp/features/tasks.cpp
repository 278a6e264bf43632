// Tasks: a tool call made a task, polled with the server's interval, each wait bounded by the
// caller's deadline and token.
#include "mcp/features/tasks.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "mcp/features/input_required.hpp"
#include "mcp/features/paging.hpp"
#include "mcp/features/tools.hpp"
#include "mcp/session/lifecycle_2026_07_28.hpp"
#include "mcp/session/transport_errors.hpp"

namespace orvane::mcp::detail {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

json task_id_params(std::string task_id) {
  json params = json::object();
  params["taskId"] = std::move(task_id);
  return params;
}

// Whether the session speaks 2026-07-28, where tasks are an extension: the server decides
// which calls become tasks, results are inlined in "tasks/get", input goes by "tasks/update".
bool modern(const ProtocolSession& session) {
  return session.get_initialize_result().protocol_version == MODERN_PROTOCOL_VERSION;
}

[[noreturn]] void throw_protocol(std::string message) {
  throw MCPTransportError(MCPFailure::Protocol, std::move(message), 0);
}

[[noreturn]] void throw_not_in_revision(const char* method) {
  throw std::runtime_error(std::string("MCP ") + method + " is not part of protocol revision " +
                           MODERN_PROTOCOL_VERSION +
                           " (tasks/get carries the task's result there)");
}

// The extension declared on this request alone: only calls made here may be answered with a
// task, so a plain tools/call never meets one.
json with_tasks_extension(json meta) {
  if (!meta.is_object()) meta = json::object();
  meta["io.modelcontextprotocol/clientCapabilities"]["extensions"][std::string(tasks_extension)] =
      json::object();
  return meta;
}

// A request of the extension ("tasks/get", "tasks/update", "tasks/cancel"), under `options`'
// bounds.
asio::awaitable<json, asio::any_io_executor> extension_request(ProtocolSession& session,
                                                               std::string method, json params,
                                                               CallOptions options) {
  CallOptions bounds = bounds_of(options);
  bounds.meta = with_tasks_extension(json::object());
  co_return co_await operation_request(session, std::move(method), std::move(params),
                                       std::move(bounds));
}

// "tools/call" with the task member (2025-11-25), or with the extension declared (2026-07-28,
// where the server alone decides and a TTL is not the client's to ask); the answer unparsed.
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
  if (modern(session)) {
    options.meta = with_tasks_extension(std::move(options.meta));
  } else {
    params["task"] = json::object();
    if (ttl_ms) params["task"]["ttl"] = *ttl_ms;
  }
  co_return co_await session.rpc_call_async("tools/call", std::move(params), std::move(options));
}

bool is_task_answer(const json& answer) {
  return answer.is_object() &&
         (answer.contains("task") || answer.value("resultType", json()) == "task");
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

// The params of the "tasks/update" that answers what a 2026-07-28 task in input_required asks
// and was not answered before, through the client's handlers on this thread; none when all
// was answered already (the server has not taken the answers in yet).
std::optional<json> task_input_update(const ProtocolSession& session, const Task& task,
                                      std::set<std::string>& answered, InputRounds& rounds) {
  const auto requests = task.raw.find("inputRequests");
  if (requests == task.raw.end() || !requests->is_object()) {
    throw_protocol("MCP invalid result: task " + escaped_for_message(task.task_id, 64) +
                   " needs input but names no inputRequests");
  }
  json pending = json::object();
  for (const auto& [key, request] : requests->items()) {
    if (!answered.contains(key)) pending[key] = request;
  }
  if (pending.empty()) return std::nullopt;
  rounds.next();
  json asked = json::object();
  asked["resultType"] = "input_required";
  asked["inputRequests"] = std::move(pending);
  json answers = input_retry_params(session.dispatcher().handlers(), "tools/call", json::object(),
                                    asked)["inputResponses"];
  for (const auto& [key, unused] : answers.items()) answered.insert(key);
  json params = task_id_params(task.task_id);
  params["inputResponses"] = std::move(answers);
  return params;
}

// 2026-07-28: polls until the task ends, answering its input on the way. A server keeps a
// task for its ttlMs only: one it no longer knows once that passed (-32602) is said to be gone.
asio::awaitable<Task, asio::any_io_executor> wait_for_extension_task(ProtocolSession& session,
                                                                     std::string task_id,
                                                                     CallOptions options) {
  std::set<std::string> answered;
  InputRounds rounds;
  const auto since = std::chrono::steady_clock::now();
  std::optional<std::int64_t> ttl_ms;
  for (;;) {
    Task task;
    try {
      task = co_await get_task_async(session, task_id, bounds_of(options));
    } catch (const MCPError& e) {
      const bool expired =
          ttl_ms && *ttl_ms >= 0 &&
          std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(*ttl_ms);
      if (e.code() != -32602 || !expired) throw;
      throw std::runtime_error("MCP task " + escaped_for_message(task_id, 64) +
                               " is gone: the server kept it for its ttlMs (" +
                               std::to_string(*ttl_ms) + ") only");
    }
    if (task.ttl_ms) ttl_ms = task.ttl_ms;
    if (is_terminal(task.status)) co_return task;
    if (task.status == TaskStatus::InputRequired) {
      if (std::optional<json> update = task_input_update(session, task, answered, rounds))
        co_await extension_request(session, "tasks/update", std::move(*update), options);
    }
    co_await pause(poll_interval(task), options.deadline, options.cancel);
  }
}

// The result inlined in a finished 2026-07-28 task, or the failure its request would have
// thrown.
json extension_task_result(const Task& task) {
  if (task.status == TaskStatus::Cancelled) throw std::runtime_error("MCP task was cancelled");
  if (task.status == TaskStatus::Failed) {
    const json error = task.raw.value("error", json());
    const json code = error.is_object() ? error.value("code", json()) : json();
    if (code.is_number_integer() && code >= std::numeric_limits<int>::min() &&
        code <= std::numeric_limits<int>::max() && error.value("message", json()).is_string()) {
      throw MCPError(code.get<int>(), "MCP JSON-RPC error: " + error["message"].get<std::string>(),
                     error.value("data", json()));
    }
    throw_protocol("MCP invalid result: failed task " + escaped_for_message(task.task_id, 64) +
                   " carries no well-formed error");
  }
  const auto result = task.raw.find("result");
  if (result == task.raw.end() || !result->is_object()) {
    throw_protocol("MCP invalid result: completed task " + escaped_for_message(task.task_id, 64) +
                   " carries no result");
  }
  return *result;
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

// The params of a "tasks/cancel" posted without waiting: a posted request passes no lifecycle,
// so under 2026-07-28 it carries its envelope itself.
json cancel_params(ProtocolSession& session, std::string task_id) {
  json params = task_id_params(std::move(task_id));
  if (!modern(session)) return params;
  std::string client_name;
  {
    const std::shared_ptr<ClientMetadata>& metadata = session.get_metadata();
    std::lock_guard lock(metadata->mutex);
    client_name = metadata->client_name;
  }
  json message = json::object();
  message["method"] = "tasks/cancel";
  message["params"] = std::move(params);
  message["params"]["_meta"] = with_tasks_extension(json::object());
  MessageHeaders unused;
  Lifecycle_2026_07_28::stamp_message(message, session.dispatcher().capabilities(), client_name, "",
                                      unused);
  return message["params"];
}

}  // namespace

bool accepts_tool_tasks(const ProtocolSession& session) {
  const json capabilities = session.get_initialize_result().capabilities;
  if (modern(session)) {
    const auto extensions = capabilities.find("extensions");
    return extensions != capabilities.end() && extensions->is_object() &&
           extensions->contains(tasks_extension) && (*extensions)[tasks_extension].is_object();
  }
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
  co_await session.ready_async(options.deadline, options.cancel);
  if (!modern(session)) {
    co_return co_await operation_result<Task>(
        session, "tasks/get", task_id_params(std::move(task_id)), std::move(options));
  }
  const json answer =
      co_await extension_request(session, "tasks/get", task_id_params(std::move(task_id)), options);
  co_return parse_mcp_result<Task>(answer);
}

Task get_task(ProtocolSession& session, std::string task_id, CallOptions options) {
  return run_operation(get_task_async(session, std::move(task_id), std::move(options)));
}

asio::awaitable<Task, asio::any_io_executor> cancel_task_async(ProtocolSession& session,
                                                               std::string task_id,
                                                               CallOptions options) {
  co_await session.ready_async(options.deadline, options.cancel);
  if (!modern(session)) {
    co_return co_await operation_result<Task>(
        session, "tasks/cancel", task_id_params(std::move(task_id)), std::move(options));
  }
  // 2026-07-28 acknowledges with an empty result; the task's state is the next tasks/get's.
  co_await extension_request(session, "tasks/cancel", task_id_params(task_id), options);
  co_return co_await get_task_async(session, std::move(task_id), bounds_of(options));
}

Task cancel_task(ProtocolSession& session, std::string task_id, CallOptions options) {
  return run_operation(cancel_task_async(session, std::move(task_id), std::move(options)));
}

asio::awaitable<ListTasksPage, asio::any_io_executor> list_tasks_async(
    ProtocolSession& session, std::optional<std::string> cursor, CallOptions options) {
  co_await session.ready_async(options.deadline, options.cancel);
  if (modern(session)) throw_not_in_revision("tasks/list");
  co_return co_await operation_result<ListTasksPage>(session, "tasks/list", cursor_params(cursor),
                                                     std::move(options));
}

ListTasksPage list_tasks(ProtocolSession& session, std::optional<std::string> cursor,
                         CallOptions options) {
  return run_operation(list_tasks_async(session, std::move(cursor), std::move(options)));
}

asio::awaitable<json, asio::any_io_executor> get_task_result_async(ProtocolSession& session,
                                                                   std::string task_id,
                                                                   CallOptions options) {
  co_await session.ready_async(options.deadline, options.cancel);
  if (modern(session)) {
    const Task task = co_await wait_for_extension_task(session, std::move(task_id), options);
    co_return extension_task_result(task);
  }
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
  if (!is_task_answer(answer)) co_return answer;
  const CreateTaskResult created = parse_mcp_result<CreateTaskResult>(answer);
  try {
    co_return co_await get_task_result_async(session, created.task.task_id, std::move(options));
  } catch (const MCPTransportError& e) {
    // A call given up leaves no task of its own running at the server.
    if (e.failure() == MCPFailure::Timeout || e.failure() == MCPFailure::Cancelled) {
      session.post_request("tasks/cancel", cancel_params(session, created.task.task_id));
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
