#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/cancel_token.hpp"
#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "interfaces/mcp_types.hpp"
#include "interfaces/tool.hpp"
#include "mcp/client_handlers.hpp"
#include "mcp/client_info.hpp"
#include "mcp/http/mcp_client_config.hpp"
#include "mcp/stdio/stdio_client_config.hpp"

namespace orvane::mcp {

namespace detail {
class ProtocolSession;
}

// A connection to one MCP server: a child process spoken to over its standard
// input and output, or a streamable-HTTP endpoint. The client is a handle on
// a shared session; tools from get_tools() and hook transports built on the
// client share it, so it stays open until its last holder lets go. Copies of
// a client share the session too.
//
// Threads: the handle never changes after construction, so every operation
// may be called concurrently from any thread or coroutine.
//
// No constructor sends anything: the first tool operation performs the
// handshake with DEFAULT_CLIENT_NAME unless initialize() ran before.
// Blocking operations run on the calling thread and are bounded only by the
// transport's own limits (request timeout, startup window). Coroutine forms
// take their arguments by value and keep the session alive until they end,
// even when the client is destroyed meanwhile. They do not keep the caller's
// io_context alive: it must outlive every call awaited on it, as for any Asio
// operation, since the answer is delivered through it (destroying it first
// crashes when the answer arrives).
//
// Errors: MCPTransportError for transport and protocol failures (Closed,
// "MCP client has been shut down", after shutdown()), MCPError for JSON-RPC
// error responses, std::runtime_error for schema violations and repeated
// paging cursors.
class ORVANE_API MCPClient {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // Streamable HTTP. Parses the URL and sends nothing; throws
  // std::invalid_argument for a bad URL ("MCP server URL has no host").
  explicit MCPClient(const std::string& url);
  MCPClient(const std::string& url, MCPClientConfig config);

  // A child process started now from `argv`; it inherits this process's
  // standard error. Throws std::invalid_argument for a bad argv, and
  // std::system_error when pipe() or fork() fails or the program cannot be
  // started ("MCP stdio cannot start 'PROG': " and the reason, the errno in
  // code()).
  explicit MCPClient(std::vector<std::string> argv);
  // A child process started now from `config`; the tail of its standard
  // error is kept (captured_stderr()). Throws as above.
  explicit MCPClient(StdioClientConfig config);

  MCPClient(const MCPClient&) = default;
  MCPClient& operator=(const MCPClient&) = default;
  // Destroying a client does not shut the session down.
  ~MCPClient();

  // The handshake ("initialize", then "notifications/initialized") with
  // `client_name` as the client's name; true once the session is
  // initialized, also when it already was (nothing is sent then).
  bool initialize(const std::string& client_name);
  asio::awaitable<bool, asio::any_io_executor> initialize_async(std::string client_name);
  bool is_initialized() const;
  // The server's answer to "initialize"; std::logic_error before it. Under 2026-07-28 the
  // answer to "server/discover", as protocolVersion "2026-07-28" with the server's
  // capabilities and instructions (raw: the discovery result).
  InitializeResult get_initialize_result() const;
  // Which revision the client speaks to its server and how that was chosen (the
  // configuration's ProtocolEra); none before the first operation or initialize().
  std::optional<ProtocolChoice> protocol_choice() const;

  // One "tools/list" page; records the page's output schemas.
  ListToolsPage list_tools(const std::optional<std::string>& cursor = std::nullopt);
  asio::awaitable<ListToolsPage, asio::any_io_executor> list_tools_async(
      std::optional<std::string> cursor = std::nullopt);
  // Every page, in order.
  std::vector<ToolDefinition> get_tool_definitions();
  // Every tool as an engine tool sharing this client's session.
  std::vector<std::unique_ptr<Tool>> get_tools();

  // "tools/call"; returns the raw result, a tool-reported error included. A tool whose
  // execution.taskSupport is "required" is called as a task and its result waited for (within
  // the call's deadline); to know which tools those are, the first call of a tool not listed
  // yet on a server that takes tasks reads the tool listing.
  json call_tool(const std::string& name, const json& arguments);
  asio::awaitable<json, asio::any_io_executor> call_tool_async(std::string name, json arguments);
  // "tools/call", parsed, and checked against the output schema that the
  // tool advertised in an earlier listing on this session.
  CallToolResult call_tool_result(const std::string& name, const json& arguments);
  asio::awaitable<CallToolResult, asio::any_io_executor> call_tool_result_async(std::string name,
                                                                                json arguments);
  // The same, with a deadline, a cancel token, a progress callback and "_meta" to send
  // (CallOptions). A call cancelled or timed out while the server has it is followed by
  // "notifications/cancelled"; its late answer is dropped.
  json call_tool(const std::string& name, const json& arguments, CallOptions options);
  asio::awaitable<json, asio::any_io_executor> call_tool_async(std::string name, json arguments,
                                                               CallOptions options);
  CallToolResult call_tool_result(const std::string& name, const json& arguments,
                                  CallOptions options);
  asio::awaitable<CallToolResult, asio::any_io_executor> call_tool_result_async(
      std::string name, json arguments, CallOptions options);

  // "ping", after the implicit handshake. A server found to speak 2026-07-28, which has no
  // ping, is sent nothing: std::runtime_error ("MCP ping is not part of protocol 2026-07-28").
  void ping(CallOptions options = {});
  asio::awaitable<void, asio::any_io_executor> ping_async(CallOptions options = {});

  // "logging/setLevel": the server's log messages from `level` up reach ClientHandlers::on_log.
  // Under 2026-07-28, which has no such request, the level goes in every later request's
  // params._meta instead.
  void set_log_level(const std::string& level, CallOptions options = {});
  asio::awaitable<void, asio::any_io_executor> set_log_level_async(std::string level,
                                                                   CallOptions options = {});

  // True once the server announced a changed tool list that has not been listed since.
  bool tools_changed() const;

  // Raw JSON-RPC call without the handshake; returns the response's
  // "result". Bounded by `deadline` (Timeout, "MCP RPC deadline elapsed") and
  // `cancel` (Cancelled, "MCP RPC cancelled"); an empty token and
  // time_point::max() leave only the transport's own limits. The blocking form
  // may be cancelled through `cancel` from another thread.
  json rpc_call(const std::string& method, const json& params,
                time_point deadline = time_point::max(),
                std::shared_ptr<graph::CancelToken> cancel = nullptr);
  asio::awaitable<json, asio::any_io_executor> rpc_call_async(
      std::string method, json params, time_point deadline,
      std::shared_ptr<graph::CancelToken> cancel);

  // Ends the session for this client, its tools and hook transports: calls
  // in flight and every later call fail with Closed. A stdio server is
  // terminated. Blocks until the transport has stopped.
  void shutdown();

  // The end of the standard error of a server launched with a
  // StdioClientConfig (its last max_stderr_bytes); empty for other clients.
  std::string captured_stderr() const;

  // Resources, prompts, completion, tasks, ping and logging. Each runs the handshake first
  // if needed, then its requests, all bounded by the options' deadline (Timeout, "MCP RPC
  // deadline elapsed") and token (Cancelled, "MCP RPC cancelled"); the defaults leave only
  // the transport's own limits. A result that does not
  // parse is MCPTransportError Protocol ("MCP invalid result: ..."), a
  // JSON-RPC error MCPError. Coroutine forms keep the session as above.
  // Notifications these lead the server to send (resource updates, list
  // changes, task status) reach the client through its notification listener.

  // "resources/list": one page.
  ListResourcesPage list_resources(const std::optional<std::string>& cursor = std::nullopt,
                                   CallOptions options = {});
  asio::awaitable<ListResourcesPage, asio::any_io_executor> list_resources_async(
      std::optional<std::string> cursor = std::nullopt, CallOptions options = {});

  // Every page, in order; std::runtime_error for a repeated cursor or more than 10000 pages.
  std::vector<Resource> list_all_resources(CallOptions options = {});
  asio::awaitable<std::vector<Resource>, asio::any_io_executor> list_all_resources_async(
      CallOptions options = {});

  // "resources/templates/list": one page, and every page as above.
  ListResourceTemplatesPage list_resource_templates(
      const std::optional<std::string>& cursor = std::nullopt, CallOptions options = {});
  asio::awaitable<ListResourceTemplatesPage, asio::any_io_executor> list_resource_templates_async(
      std::optional<std::string> cursor = std::nullopt, CallOptions options = {});

  std::vector<ResourceTemplate> list_all_resource_templates(CallOptions options = {});
  asio::awaitable<std::vector<ResourceTemplate>, asio::any_io_executor>
  list_all_resource_templates_async(CallOptions options = {});

  // "resources/read": text and base64-decoded binary contents, the binary ones within
  // max_resource_bytes together (MCPTransportError Protocol beyond).
  ReadResourceResult read_resource(const std::string& uri, CallOptions options = {});
  asio::awaitable<ReadResourceResult, asio::any_io_executor> read_resource_async(
      std::string uri, CallOptions options = {});

  // "resources/subscribe" / "resources/unsubscribe". The server then sends
  // "notifications/resources/updated" (to on_resource_updated, else on_notification). Under
  // 2026-07-28 they change the filter of the subscriptions/listen stream instead, which is
  // opened again with it; subscribing waits for the server's acknowledgement and fails
  // (MCPTransportError Protocol) when the server declines to watch the URI.
  void subscribe_resource(const std::string& uri, CallOptions options = {});
  asio::awaitable<void, asio::any_io_executor> subscribe_resource_async(std::string uri,
                                                                        CallOptions options = {});

  void unsubscribe_resource(const std::string& uri, CallOptions options = {});
  asio::awaitable<void, asio::any_io_executor> unsubscribe_resource_async(std::string uri,
                                                                          CallOptions options = {});

  // "prompts/list": one page, and every page as for resources.
  ListPromptsPage list_prompts(const std::optional<std::string>& cursor = std::nullopt,
                               CallOptions options = {});
  asio::awaitable<ListPromptsPage, asio::any_io_executor> list_prompts_async(
      std::optional<std::string> cursor = std::nullopt, CallOptions options = {});

  std::vector<Prompt> list_all_prompts(CallOptions options = {});
  asio::awaitable<std::vector<Prompt>, asio::any_io_executor> list_all_prompts_async(
      CallOptions options = {});

  // "prompts/get": the prompt's messages for `arguments`.
  GetPromptResult get_prompt(const std::string& name,
                             const std::map<std::string, std::string>& arguments = {},
                             CallOptions options = {});
  asio::awaitable<GetPromptResult, asio::any_io_executor> get_prompt_async(
      std::string name, std::map<std::string, std::string> arguments = {},
      CallOptions options = {});

  // "completion/complete": values for argument `argument` of a prompt or resource template,
  // given its `value` so far and the arguments already chosen in `context`.
  CompleteResult complete(const CompletionReference& ref, const std::string& argument,
                          const std::string& value,
                          const std::map<std::string, std::string>& context = {},
                          CallOptions options = {});
  asio::awaitable<CompleteResult, asio::any_io_executor> complete_async(
      CompletionReference ref, std::string argument, std::string value,
      std::map<std::string, std::string> context = {}, CallOptions options = {});

  // "tools/call" as a task; returns the created task at once. Throws std::runtime_error ("MCP
  // server does not accept tools/call as a task") without sending when the server did not
  // declare task-augmented calls.
  CreateTaskResult call_tool_task(const std::string& name, const json& arguments,
                                  std::optional<std::int64_t> ttl_ms = std::nullopt,
                                  CallOptions options = {});
  asio::awaitable<CreateTaskResult, asio::any_io_executor> call_tool_task_async(
      std::string name, json arguments, std::optional<std::int64_t> ttl_ms = std::nullopt,
      CallOptions options = {});

  // Calls a tool as a task and waits for its result (for tools whose task_support is
  // Required), checked like call_tool_result's. Polls at the server's pollInterval; the
  // deadline bounds the whole wait.
  CallToolResult call_tool_as_task(const std::string& name, const json& arguments,
                                   CallOptions options = {});
  asio::awaitable<CallToolResult, asio::any_io_executor> call_tool_as_task_async(
      std::string name, json arguments, CallOptions options = {});

  // "tasks/get": the task's state now.
  Task get_task(const std::string& task_id, CallOptions options = {});
  asio::awaitable<Task, asio::any_io_executor> get_task_async(std::string task_id,
                                                              CallOptions options = {});

  // Waits for the task as call_tool_as_task does and returns the raw result of "tasks/result".
  // std::runtime_error ("MCP task was cancelled") for a cancelled task; a failed one gives
  // what its request would have.
  json get_task_result(const std::string& task_id, CallOptions options = {});
  asio::awaitable<json, asio::any_io_executor> get_task_result_async(std::string task_id,
                                                                     CallOptions options = {});

  // "tasks/list": one page.
  ListTasksPage list_tasks(const std::optional<std::string>& cursor = std::nullopt,
                           CallOptions options = {});
  asio::awaitable<ListTasksPage, asio::any_io_executor> list_tasks_async(
      std::optional<std::string> cursor = std::nullopt, CallOptions options = {});

  // "tasks/cancel": the task as the server left it.
  Task cancel_task(const std::string& task_id, CallOptions options = {});
  asio::awaitable<Task, asio::any_io_executor> cancel_task_async(std::string task_id,
                                                                 CallOptions options = {});

 private:
  std::shared_ptr<detail::ProtocolSession> session_;
};

}  // namespace orvane::mcp
