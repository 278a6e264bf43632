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
  // standard error. Throws std::invalid_argument for a bad argv and
  // std::system_error when pipe() or fork() fails.
  explicit MCPClient(std::vector<std::string> argv);
  // A child process started now from `config`; its standard error is
  // captured (captured_stderr()) and bounded. Throws as above.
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
  // The server's answer to "initialize"; std::logic_error before it.
  InitializeResult get_initialize_result() const;

  // One "tools/list" page; records the page's output schemas.
  ListToolsPage list_tools(const std::optional<std::string>& cursor = std::nullopt);
  asio::awaitable<ListToolsPage, asio::any_io_executor> list_tools_async(
      std::optional<std::string> cursor = std::nullopt);
  // Every page, in order.
  std::vector<ToolDefinition> get_tool_definitions();
  // Every tool as an engine tool sharing this client's session.
  std::vector<std::unique_ptr<Tool>> get_tools();

  // "tools/call"; returns the raw result, a tool-reported error included.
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

  // "ping" (after the implicit handshake); an error when the server does not answer in time.
  void ping(time_point deadline = time_point::max(),
            std::shared_ptr<graph::CancelToken> cancel = nullptr);
  asio::awaitable<void, asio::any_io_executor> ping_async(CallOptions options);
  // "logging/setLevel": the server's log messages from `level` up reach ClientHandlers::on_log.
  void set_log_level(const std::string& level, time_point deadline = time_point::max());
  asio::awaitable<void, asio::any_io_executor> set_log_level_async(std::string level,
                                                                   CallOptions options);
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

  // Standard-error text captured from a server launched with a
  // StdioClientConfig, up to its limit; empty for other clients.
  std::string captured_stderr() const;

 private:
  std::shared_ptr<detail::ProtocolSession> session_;
};

}  // namespace orvane::mcp
