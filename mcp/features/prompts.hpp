#pragma once
// Prompts of an MCP server.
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

// String arguments as the JSON object the protocol sends.
ORVANE_API json string_map(const std::map<std::string, std::string>& values);

// "prompts/list": one page, and every page as resources are listed.
ORVANE_API asio::awaitable<ListPromptsPage, asio::any_io_executor> list_prompts_async(
    ProtocolSession& session, std::optional<std::string> cursor, CallOptions options = {});
ORVANE_API ListPromptsPage list_prompts(ProtocolSession& session, std::optional<std::string> cursor,
                                        CallOptions options = {});
ORVANE_API asio::awaitable<std::vector<Prompt>, asio::any_io_executor> list_all_prompts_async(
    ProtocolSession& session, CallOptions options = {});
ORVANE_API std::vector<Prompt> list_all_prompts(ProtocolSession& session, CallOptions options = {});

// "prompts/get" with the prompt's arguments (none sent when empty).
ORVANE_API asio::awaitable<GetPromptResult, asio::any_io_executor> get_prompt_async(
    ProtocolSession& session, std::string name, std::map<std::string, std::string> arguments,
    CallOptions options = {});
ORVANE_API GetPromptResult get_prompt(ProtocolSession& session, std::string name,
                                      std::map<std::string, std::string> arguments,
                                      CallOptions options = {});

}  // namespace orvane::mcp::detail
