#pragma once
// Argument completion of an MCP server.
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

// "completion/complete" for argument `argument` of `ref`, whose value so far is `value`;
// `context` holds arguments already chosen (none sent when empty).
ORVANE_API asio::awaitable<CompleteResult, asio::any_io_executor> complete_async(
    ProtocolSession& session, CompletionReference ref, std::string argument, std::string value,
    std::map<std::string, std::string> context, CallOptions options = {});
ORVANE_API CompleteResult complete(ProtocolSession& session, CompletionReference ref,
                                   std::string argument, std::string value,
                                   std::map<std::string, std::string> context,
                                   CallOptions options = {});

}  // namespace orvane::mcp::detail
