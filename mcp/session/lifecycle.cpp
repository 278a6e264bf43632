/*
 * Fallback for revisions that take no input mid-request: awaiting the base on_input() fails with a
 * Protocol error naming the method.
 */
#include "mcp/session/lifecycle.hpp"

#include "mcp/session/transport_errors.hpp"

namespace orvane::mcp::detail {

Lifecycle::~Lifecycle() = default;

asio::awaitable<json, asio::any_io_executor> Lifecycle::on_input(ProtocolSession&, SentRequest sent,
                                                                 json, time_point, CancelTokenPtr) {
  // Only a lifecycle whose needs_input() says yes is asked.
  throw MCPTransportError(MCPFailure::Protocol,
                          "MCP server asked for input to " + sent.method +
                              ", which this protocol revision does not take",
                          0);
  // Never reached, but co_return makes this a coroutine, so the throw surfaces at the await, not
  // at the call.
  co_return json();
}

}  // namespace orvane::mcp::detail
