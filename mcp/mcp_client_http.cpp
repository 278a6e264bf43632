// The client's URL constructors: streamable HTTP.
#include <utility>

#include "mcp/http/http_transport.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/session/era_lifecycle.hpp"
#include "mcp/session/protocol_session.hpp"

namespace orvane::mcp {

MCPClient::MCPClient(const std::string& url) : MCPClient(url, MCPClientConfig{}) {}

MCPClient::MCPClient(const std::string& url, MCPClientConfig config) {
  ClientHandlers handlers = config.handlers;
  const ProtocolEra era = config.protocol;
  auto transport = detail::HttpTransport::open(url, std::move(config));
  // The session id, the GET stream and the DELETE are the 2025-11-25 lifecycle's to drive; the
  // probe of Auto goes on the transport itself (an HTTP server serves each request apart).
  auto lifecycle = std::make_unique<detail::EraLifecycle>(era, transport);
  session_ = std::make_shared<detail::ProtocolSession>(std::move(transport), std::move(handlers),
                                                       std::move(lifecycle));
}

}  // namespace orvane::mcp
