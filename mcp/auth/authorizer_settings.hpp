#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <string>

#include "interfaces/async_http.hpp"

namespace orvane::mcp::detail {

// How the authorizer reaches an authorization server: the same bounds, trust and proxy as the
// MCP server's own requests (connection_config.hpp builds it from the client's configuration).
struct AuthorizerSettings {
  // Upper bound of one request in milliseconds; 0 or less leaves only the call's deadline.
  std::int64_t timeout_ms = 30000;
  async::TlsConfig tls;
  // Proxy URL, empty for a direct connection, and the hosts reached directly despite it.
  std::string proxy;
  std::string no_proxy;
  // Empty: the process's shared engine. Otherwise the engine of this executor's context.
  asio::any_io_executor engine_executor;
};

}  // namespace orvane::mcp::detail
