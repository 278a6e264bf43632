#pragma once
// Resources of an MCP server: listings, reads and subscriptions.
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

// "resources/list": one page; every page in order (a repeated cursor and max_list_pages end
// it with std::runtime_error).
ORVANE_API asio::awaitable<ListResourcesPage, asio::any_io_executor> list_resources_async(
    ProtocolSession& session, std::optional<std::string> cursor, CallOptions options = {});
ORVANE_API ListResourcesPage list_resources(ProtocolSession& session,
                                            std::optional<std::string> cursor,
                                            CallOptions options = {});
ORVANE_API asio::awaitable<std::vector<Resource>, asio::any_io_executor> list_all_resources_async(
    ProtocolSession& session, CallOptions options = {});
ORVANE_API std::vector<Resource> list_all_resources(ProtocolSession& session,
                                                    CallOptions options = {});

// "resources/templates/list", as above.
ORVANE_API asio::awaitable<ListResourceTemplatesPage, asio::any_io_executor>
list_resource_templates_async(ProtocolSession& session, std::optional<std::string> cursor,
                              CallOptions options = {});
ORVANE_API ListResourceTemplatesPage list_resource_templates(ProtocolSession& session,
                                                             std::optional<std::string> cursor,
                                                             CallOptions options = {});
ORVANE_API asio::awaitable<std::vector<ResourceTemplate>, asio::any_io_executor>
list_all_resource_templates_async(ProtocolSession& session, CallOptions options = {});
ORVANE_API std::vector<ResourceTemplate> list_all_resource_templates(ProtocolSession& session,
                                                                     CallOptions options = {});

// "resources/read": text and decoded binary contents. Binary contents over max_resource_bytes
// in all throw MCPTransportError Protocol ("MCP resources/read contents exceed the limit of
// 16777216 bytes").
ORVANE_API asio::awaitable<ReadResourceResult, asio::any_io_executor> read_resource_async(
    ProtocolSession& session, std::string uri, CallOptions options = {});
ORVANE_API ReadResourceResult read_resource(ProtocolSession& session, std::string uri,
                                            CallOptions options = {});

// "resources/subscribe" and "resources/unsubscribe". The updates arrive as notifications,
// through the session's notification listener.
ORVANE_API asio::awaitable<void, asio::any_io_executor> subscribe_resource_async(
    ProtocolSession& session, std::string uri, CallOptions options = {});
ORVANE_API void subscribe_resource(ProtocolSession& session, std::string uri,
                                   CallOptions options = {});
ORVANE_API asio::awaitable<void, asio::any_io_executor> unsubscribe_resource_async(
    ProtocolSession& session, std::string uri, CallOptions options = {});
ORVANE_API void unsubscribe_resource(ProtocolSession& session, std::string uri,
                                     CallOptions options = {});

}  // namespace orvane::mcp::detail
