#pragma once
// Resources, prompts, completion and tasks of an MCP server: free functions
// on a ProtocolSession, each running the implicit handshake first and then
// one or more requests bounded by the caller's deadline and cancel token.
//
// Every function here is a lazy coroutine that keeps a reference to
// `session`: the session must outlive the awaitable (MCPClient holds it for
// the whole call). All other arguments are taken by value. A reached
// deadline throws MCPTransportError Timeout ("MCP RPC deadline elapsed"), a
// cancelled token Cancelled ("MCP RPC cancelled"), both also while waiting
// between two polls of a task. A result that does not parse throws
// MCPTransportError Protocol ("MCP invalid result: ..."); JSON-RPC errors are
// MCPError. The implicit handshake is bounded by the same deadline and token.
//
// The server's notifications ("notifications/resources/updated",
// "notifications/resources/list_changed", "notifications/prompts/list_changed",
// "notifications/tasks/status") are not read here: a subscription only tells
// the server to send them, and a notification listener on the session
// receives them.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/cancel_token.hpp"
#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "interfaces/mcp_types.hpp"
#include "mcp/session/protocol_session.hpp"

namespace orvane::mcp::detail {

using Deadline = std::chrono::steady_clock::time_point;
using CancelTokenPtr = std::shared_ptr<graph::CancelToken>;

// Most pages one list_all_* call fetches (as tools/list). Only a cursor
// repeated back to back is a protocol error; a server that cycles through
// cursors or invents new ones would otherwise keep the caller paging forever.
inline constexpr std::size_t max_list_pages = 10000;

// Bounds on the wait between two "tasks/get" polls: the server's
// pollInterval, clamped so that a zero cannot spin and a huge one cannot
// outsleep a shutdown for long; the default when the server suggests none.
inline constexpr std::chrono::milliseconds min_task_poll_interval{10};
inline constexpr std::chrono::milliseconds max_task_poll_interval{60'000};
inline constexpr std::chrono::milliseconds default_task_poll_interval{1'000};

// "resources/list": one page; every page in order (repeated cursor and
// max_list_pages end it with std::runtime_error).
ORVANE_API asio::awaitable<ListResourcesPage, asio::any_io_executor> list_resources_async(
    ProtocolSession& session, std::optional<std::string> cursor, Deadline deadline,
    CancelTokenPtr cancel);
ORVANE_API asio::awaitable<std::vector<Resource>, asio::any_io_executor> list_all_resources_async(
    ProtocolSession& session, Deadline deadline, CancelTokenPtr cancel);

// "resources/templates/list", as above.
ORVANE_API asio::awaitable<ListResourceTemplatesPage, asio::any_io_executor>
list_resource_templates_async(ProtocolSession& session, std::optional<std::string> cursor,
                              Deadline deadline, CancelTokenPtr cancel);
ORVANE_API asio::awaitable<std::vector<ResourceTemplate>, asio::any_io_executor>
list_all_resource_templates_async(ProtocolSession& session, Deadline deadline,
                                  CancelTokenPtr cancel);

// "resources/read": text and decoded binary contents. Binary contents over
// max_resource_bytes in all throw MCPTransportError Protocol ("MCP
// resources/read contents exceed the limit of 16777216 bytes").
ORVANE_API asio::awaitable<ReadResourceResult, asio::any_io_executor> read_resource_async(
    ProtocolSession& session, std::string uri, Deadline deadline, CancelTokenPtr cancel);

// "resources/subscribe" and "resources/unsubscribe". The updates arrive as
// notifications, through the session's notification listener.
ORVANE_API asio::awaitable<void, asio::any_io_executor> subscribe_resource_async(
    ProtocolSession& session, std::string uri, Deadline deadline, CancelTokenPtr cancel);
ORVANE_API asio::awaitable<void, asio::any_io_executor> unsubscribe_resource_async(
    ProtocolSession& session, std::string uri, Deadline deadline, CancelTokenPtr cancel);

// "prompts/list", one page and every page.
ORVANE_API asio::awaitable<ListPromptsPage, asio::any_io_executor> list_prompts_async(
    ProtocolSession& session, std::optional<std::string> cursor, Deadline deadline,
    CancelTokenPtr cancel);
ORVANE_API asio::awaitable<std::vector<Prompt>, asio::any_io_executor> list_all_prompts_async(
    ProtocolSession& session, Deadline deadline, CancelTokenPtr cancel);

// "prompts/get" with the prompt's arguments (none sent when empty).
ORVANE_API asio::awaitable<GetPromptResult, asio::any_io_executor> get_prompt_async(
    ProtocolSession& session, std::string name, std::map<std::string, std::string> arguments,
    Deadline deadline, CancelTokenPtr cancel);

// "completion/complete" for argument `argument` of `ref`, whose value so far
// is `value`; `context` holds arguments already chosen (none sent when empty).
ORVANE_API asio::awaitable<CompleteResult, asio::any_io_executor> complete_async(
    ProtocolSession& session, CompletionReference ref, std::string argument, std::string value,
    std::map<std::string, std::string> context, Deadline deadline, CancelTokenPtr cancel);

// "tools/call" as a task: returns the task the server created. Throws
// std::runtime_error ("MCP server does not accept tools/call as a task")
// without sending when the server's capabilities lack tasks.requests.tools.call.
// `ttl_ms` asks the server to keep the task that long.
ORVANE_API asio::awaitable<CreateTaskResult, asio::any_io_executor> call_tool_task_async(
    ProtocolSession& session, std::string name, json arguments, std::optional<std::int64_t> ttl_ms,
    Deadline deadline, CancelTokenPtr cancel);

// "tasks/get", "tasks/cancel", "tasks/list" (one page).
ORVANE_API asio::awaitable<Task, asio::any_io_executor> get_task_async(ProtocolSession& session,
                                                                       std::string task_id,
                                                                       Deadline deadline,
                                                                       CancelTokenPtr cancel);
ORVANE_API asio::awaitable<Task, asio::any_io_executor> cancel_task_async(ProtocolSession& session,
                                                                          std::string task_id,
                                                                          Deadline deadline,
                                                                          CancelTokenPtr cancel);
ORVANE_API asio::awaitable<ListTasksPage, asio::any_io_executor> list_tasks_async(
    ProtocolSession& session, std::optional<std::string> cursor, Deadline deadline,
    CancelTokenPtr cancel);

// Waits for the task to finish, polling "tasks/get" at the server's
// pollInterval, then returns the raw result of "tasks/result". A task that
// needs input goes straight to "tasks/result", which the server holds until
// the task ends. A cancelled task throws std::runtime_error ("MCP task was
// cancelled"); a failed one returns or throws what its request would have.
// With no deadline and no token the wait has no bound of its own.
ORVANE_API asio::awaitable<json, asio::any_io_executor> get_task_result_async(
    ProtocolSession& session, std::string task_id, Deadline deadline, CancelTokenPtr cancel);

// Whether the server declared that it takes "tools/call" as a task.
ORVANE_API bool accepts_tool_tasks(const ProtocolSession& session);

// Calls a tool as a task, waits for it within the deadline and returns the raw result of
// "tasks/result" (or the tool's result, when the server answered the call at once).
ORVANE_API asio::awaitable<json, asio::any_io_executor> tool_result_by_task_async(
    ProtocolSession& session, std::string name, json arguments, Deadline deadline,
    CancelTokenPtr cancel);

// Calls a tool as a task and waits for its result within the deadline: the
// form for tools whose execution.taskSupport is "required". The result is
// checked against the tool's listed output schema as call_tool_result does.
// A server that answers with the tool's result at once is taken at its word.
ORVANE_API asio::awaitable<CallToolResult, asio::any_io_executor> call_tool_as_task_async(
    ProtocolSession& session, std::string name, json arguments, Deadline deadline,
    CancelTokenPtr cancel);

}  // namespace orvane::mcp::detail
