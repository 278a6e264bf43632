#pragma once

#include "interfaces/async_http.hpp"
#include "interfaces/export.hpp"
#include "mcp/auth/authorizer_settings.hpp"
#include "mcp/http/mcp_client_config.hpp"

namespace orvane::mcp::detail {

// Checks the TLS files and the proxy URL of a configuration before any request: a file that
// cannot be read, a folder that is not one, a key without its certificate or a proxy URL of an
// unknown scheme throws std::invalid_argument naming the setting and its value.
void check_connection_config(const MCPClientConfig& config);

// The configuration's trust, client identity and proxy for one request.
void apply_connection_config(const MCPClientConfig& config, async::RequestOptions& options);

// What the authorizer takes of the configuration: the request timeout, TLS and proxy, so that
// the authorization server is reached the way the MCP server is.
ORVANE_API AuthorizerSettings authorizer_settings(const MCPClientConfig& config);

}  // namespace orvane::mcp::detail
