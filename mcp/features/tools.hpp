#pragma once
// Tool discovery ("tools/list") and invocation ("tools/call"), with the output-schema cache
// that typed calls check. Every operation here, as in the other mcp/features headers, is a
// lazy coroutine over the session (which must outlive it; MCPClient holds it for the whole
// call) that first makes the session ready under the call's deadline and token, plus a
// blocking twin that runs it on the calling thread. Arguments are taken by value.
//
// A reached deadline throws MCPTransportError Timeout ("MCP RPC deadline elapsed"), a
// cancelled token Cancelled ("MCP RPC cancelled"). A result that does not parse throws
// MCPTransportError Protocol ("MCP invalid result: ..."); JSON-RPC errors are MCPError.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "interfaces/mcp_types.hpp"
#include "mcp/client_handlers.hpp"
#include "mcp/session/protocol_session.hpp"

namespace orvane::mcp::detail {

// One "tools/list" page; its output schemas and task kinds are kept for later calls, and the
// first page clears the tools-changed mark.
ORVANE_API asio::awaitable<ListToolsPage, asio::any_io_executor> list_tools_async(
    ProtocolSession& session, std::optional<std::string> cursor, CallOptions options = {});
ORVANE_API ListToolsPage list_tools(ProtocolSession& session,
                                    std::optional<std::string> cursor = std::nullopt,
                                    CallOptions options = {});

// Every page in order (a repeated cursor and max_list_pages end it with std::runtime_error).
ORVANE_API asio::awaitable<std::vector<ToolDefinition>, asio::any_io_executor> list_all_tools_async(
    ProtocolSession& session, CallOptions options = {});
ORVANE_API std::vector<ToolDefinition> list_all_tools(ProtocolSession& session,
                                                      CallOptions options = {});

// "tools/call": the raw result, a tool-reported error included. A tool whose
// execution.taskSupport is "required" is called as a task and its result waited for; to
// know which tools those are, the first call of a tool not listed yet on a server that takes
// tasks reads the listing.
ORVANE_API asio::awaitable<json, asio::any_io_executor> call_tool_async(ProtocolSession& session,
                                                                        std::string name,
                                                                        json arguments,
                                                                        CallOptions options = {});
ORVANE_API json call_tool(ProtocolSession& session, std::string name, json arguments,
                          CallOptions options = {});

// "tools/call", parsed and checked against the output schema the tool advertised.
ORVANE_API asio::awaitable<CallToolResult, asio::any_io_executor> call_tool_result_async(
    ProtocolSession& session, std::string name, json arguments, CallOptions options = {});
ORVANE_API CallToolResult call_tool_result(ProtocolSession& session, std::string name,
                                           json arguments, CallOptions options = {});

// Tool `name`'s result `payload`, parsed and checked against the output schema listed for
// the tool on this session, if one was; a listed null means the tool advertised none.
ORVANE_API CallToolResult checked_tool_result(const ProtocolSession& session,
                                              const std::string& name, const json& payload);

}  // namespace orvane::mcp::detail
