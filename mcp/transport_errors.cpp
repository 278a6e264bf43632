#include "mcp/transport_errors.hpp"

#include <cerrno>
#include <string>

namespace orvane::mcp::detail {

MCPTransportError client_shut_down_error() {
  return MCPTransportError(MCPFailure::Closed, "MCP client has been shut down", 0);
}

std::exception_ptr client_shut_down_exception() {
  return std::make_exception_ptr(client_shut_down_error());
}

void throw_bounds_failure(std::chrono::steady_clock::time_point deadline,
                          const std::shared_ptr<graph::CancelToken>& caller_token,
                          const std::shared_ptr<graph::CancelToken>& lifetime_token) {
  if (lifetime_token && lifetime_token->is_cancelled()) throw client_shut_down_error();
  if (caller_token && caller_token->is_cancelled())
    throw MCPTransportError(MCPFailure::Cancelled, "MCP RPC cancelled", 0);
  if (std::chrono::steady_clock::now() < deadline)
    throw MCPTransportError(MCPFailure::Closed, "MCP RPC bounds waiter completed unexpectedly", 0);
  throw MCPTransportError(MCPFailure::Timeout, "MCP RPC deadline elapsed", 0);
}

MCPTransportError transport_failure(std::string_view prefix, const std::system_error& error,
                                    bool stopped) {
  MCPFailure kind = MCPFailure::Io;
  if (stopped || error.code() == std::error_code(ECANCELED, std::system_category())) {
    kind = MCPFailure::Closed;
  } else if (error.code() == std::error_code(ETIMEDOUT, std::system_category())) {
    kind = MCPFailure::Timeout;
  }
  return MCPTransportError(kind, std::string(prefix) + error.what(), 0);
}

}  // namespace orvane::mcp::detail
