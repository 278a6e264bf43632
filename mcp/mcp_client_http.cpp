// The client's URL constructors: streamable HTTP.
#include <utility>

#include "mcp/http/http_transport.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/session/lifecycle_2025_11_25.hpp"
#include "mcp/session/protocol_session.hpp"

namespace orvane::mcp {

MCPClient::MCPClient(const std::string& url) : MCPClient(url, MCPClientConfig{}) {}

MCPClient::MCPClient(const std::string& url, MCPClientConfig config) {
  ClientHandlers handlers = config.handlers;
  auto transport = std::make_shared<detail::HttpTransport>(url, std::move(config));
  // The session id, the GET stream and the DELETE are the 2025-11-25 lifecycle's to drive.
  auto lifecycle = std::make_unique<detail::Lifecycle_2025_11_25>(transport);
  session_ = std::make_shared<detail::ProtocolSession>(std::move(transport), std::move(handlers),
                                                       std::move(lifecycle));
}

}  // namespace orvane::mcp
