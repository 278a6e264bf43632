#pragma once
// Utilities of the protocol: ping and the server's log level.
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

// "ping".
ORVANE_API asio::awaitable<void, asio::any_io_executor> ping_async(ProtocolSession& session,
                                                                   CallOptions options = {});
ORVANE_API void ping(ProtocolSession& session, CallOptions options = {});

// "logging/setLevel": the server's log messages from `level` up reach ClientHandlers::on_log.
ORVANE_API asio::awaitable<void, asio::any_io_executor> set_log_level_async(
    ProtocolSession& session, std::string level, CallOptions options = {});
ORVANE_API void set_log_level(ProtocolSession& session, std::string level,
                              CallOptions options = {});

}  // namespace orvane::mcp::detail
