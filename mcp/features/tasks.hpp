#pragma once
// Tasks of an MCP server: task-augmented tool calls and their polling. 2025-11-25 has them in
// the core protocol; 2026-07-28 as the extension tasks_extension, where every function here
// keeps its meaning over that revision's methods.
// Lazy coroutines over the session with blocking twins, as in mcp/features/tools.hpp: the
// session made ready first, every request under the call's deadline and token.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "interfaces/mcp_types.hpp"
#include "mcp/client_handlers.hpp"
#include "mcp/session/protocol_session.hpp"

namespace orvane::mcp::detail {

// Bounds on the wait between two "tasks/get" polls: the server's pollInterval, clamped so
// that a zero cannot spin and a huge one cannot outsleep a shutdown for long; the default
// when the server suggests none.
inline constexpr std::chrono::milliseconds min_task_poll_interval{10};
inline constexpr std::chrono::milliseconds max_task_poll_interval{60'000};
inline constexpr std::chrono::milliseconds default_task_poll_interval{1'000};

// The 2026-07-28 revision's tasks: an extension of this name, which the server lists in its
// capabilities' "extensions" and the client declares on each request that may meet a task.
inline constexpr const char* tasks_extension = "io.modelcontextprotocol/tasks";

// Whether the server declared that it takes "tools/call" as a task (2025-11-25:
// tasks.requests.tools.call; 2026-07-28: the tasks extension).
ORVANE_API bool accepts_tool_tasks(const ProtocolSession& session);

// "tools/call" as a task: returns the task the server created. Throws std::runtime_error
// ("MCP server does not accept tools/call as a task") without sending when the server's
// capabilities lack tasks.requests.tools.call (2026-07-28: the extension). `ttl_ms` asks the
// server to keep the task that long; a 2026-07-28 server decides that itself, so it is not
// sent there, and a server of that revision that answers at once gives no task (invalid result).
ORVANE_API asio::awaitable<CreateTaskResult, asio::any_io_executor> call_tool_task_async(
    ProtocolSession& session, std::string name, json arguments, std::optional<std::int64_t> ttl_ms,
    CallOptions options = {});
ORVANE_API CreateTaskResult call_tool_task(ProtocolSession& session, std::string name,
                                           json arguments, std::optional<std::int64_t> ttl_ms,
                                           CallOptions options = {});

// "tasks/get", "tasks/cancel", "tasks/list" (one page). Under 2026-07-28 "tasks/cancel" is
// only acknowledged, so the task returned is what a "tasks/get" right after it says, and
// "tasks/list" is not part of the revision: std::runtime_error naming it, nothing sent.
ORVANE_API asio::awaitable<Task, asio::any_io_executor> get_task_async(ProtocolSession& session,
                                                                       std::string task_id,
                                                                       CallOptions options = {});
ORVANE_API Task get_task(ProtocolSession& session, std::string task_id, CallOptions options = {});
ORVANE_API asio::awaitable<Task, asio::any_io_executor> cancel_task_async(ProtocolSession& session,
                                                                          std::string task_id,
                                                                          CallOptions options = {});
ORVANE_API Task cancel_task(ProtocolSession& session, std::string task_id,
                            CallOptions options = {});
ORVANE_API asio::awaitable<ListTasksPage, asio::any_io_executor> list_tasks_async(
    ProtocolSession& session, std::optional<std::string> cursor, CallOptions options = {});
ORVANE_API ListTasksPage list_tasks(ProtocolSession& session, std::optional<std::string> cursor,
                                    CallOptions options = {});

// Waits for the task to finish, polling "tasks/get" at the server's pollInterval (each wait
// bounded by the call's deadline and token), then returns the raw result of "tasks/result".
// A task that needs input goes straight to "tasks/result", which the server holds until the
// task ends. A cancelled task throws std::runtime_error ("MCP task was cancelled"); a failed
// one returns or throws what its request would have. Under 2026-07-28 there is no
// "tasks/result": the result is the one the finished task inlines in "tasks/get", a failed
// task's error is thrown as MCPError, and a task that needs input has its inputRequests
// answered through the client's handlers and sent with "tasks/update" (each request once, at
// most max_input_rounds rounds); a task the server no longer knows (-32602) once its ttlMs has
// passed since the wait began throws std::runtime_error ("MCP task ... is gone: ...").
ORVANE_API asio::awaitable<json, asio::any_io_executor> get_task_result_async(
    ProtocolSession& session, std::string task_id, CallOptions options = {});
ORVANE_API json get_task_result(ProtocolSession& session, std::string task_id,
                                CallOptions options = {});

// "tools/call" as a task, then its result as get_task_result gives it; a server that answers
// with the result at once gives that. A call given up (Timeout, Cancelled) leaves no task of
// its own: "tasks/cancel" is sent for it.
ORVANE_API asio::awaitable<json, asio::any_io_executor> tool_result_by_task_async(
    ProtocolSession& session, std::string name, json arguments, CallOptions options = {});
ORVANE_API json tool_result_by_task(ProtocolSession& session, std::string name, json arguments,
                                    CallOptions options = {});

// tool_result_by_task, parsed and checked against the tool's listed output schema.
ORVANE_API asio::awaitable<CallToolResult, asio::any_io_executor> call_tool_as_task_async(
    ProtocolSession& session, std::string name, json arguments, CallOptions options = {});
ORVANE_API CallToolResult call_tool_as_task(ProtocolSession& session, std::string name,
                                            json arguments, CallOptions options = {});

}  // namespace orvane::mcp::detail
