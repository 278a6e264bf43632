#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "interfaces/mcp_types.hpp"
#include "interfaces/tool.hpp"

namespace orvane::mcp {

namespace detail {
class ProtocolSession;
}

// A tool result as text for the engine: the "text" elements of `content`
// joined by line feeds; without any, the JSON text of the structured
// content, else of a non-empty content, else of the whole result, dumped
// with `indent` (-1: compact).
ORVANE_API std::string render_tool_text(const CallToolResult& result, int indent = -1);

// One remote MCP tool as an engine tool. A session tool (from
// MCPClient::get_tools()) shares its client's session and keeps it alive; a
// URL tool opens a fresh HTTP client, with its own handshake, for every call.
//
// Threads: the fields never change after construction; a tool may run
// concurrently from several threads and coroutines. The tool itself must
// outlive the awaitables it hands out.
class ORVANE_API MCPTool : public AsyncTool {
 public:
  // Session tool.
  MCPTool(std::shared_ptr<detail::ProtocolSession> session, ToolDefinition definition);
  // URL tool: calls "name" on the server at `server_url`.
  MCPTool(const std::string& server_url, const std::string& name, const std::string& description,
          const json& input_schema);
  ~MCPTool() override;

  ToolSpec get_definition() const override;
  std::string get_name() const override;

  // Calls the tool and renders its result with render_tool_text. A result
  // flagged isError throws std::runtime_error "MCP tool execution error: "
  // followed by the rendered text; every other failure is the client's,
  // unchanged. Copies `arguments` before it returns.
  asio::awaitable<std::string, asio::any_io_executor> execute_async(const json& arguments) override;

  // Calls the tool and checks its structured content against the tool's
  // output schema; a tool-reported error is returned like any result. No
  // deadline of its own: the transport's limits bound the call.
  asio::awaitable<CallToolResult, asio::any_io_executor> execute_result_async(json arguments);
  // Blocking form on the calling thread.
  CallToolResult execute_result(const json& arguments);

  const std::string& server_url() const noexcept { return server_url_; }
  const ToolDefinition& definition() const noexcept { return definition_; }

 private:
  asio::awaitable<std::string, asio::any_io_executor> execute_text_async(json arguments);

  std::string server_url_;
  std::shared_ptr<detail::ProtocolSession> session_;
  ToolDefinition definition_;
};

}  // namespace orvane::mcp
