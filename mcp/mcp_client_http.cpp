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
  // A token that may change (OAuth, a header provider) is another authorization context, whose
  // private results must not be served: they are not kept at all.
  const bool cache_results = config.cache_results;
  const bool fixed_authorization = !config.oauth.enabled && !config.header_provider;
  auto transport = detail::HttpTransport::open(url, std::move(config));
  // The session id, the GET stream and the DELETE are the 2025-11-25 lifecycle's to drive; the
  // probe of Auto goes on the transport itself (an HTTP server serves each request apart).
  auto lifecycle = std::make_unique<detail::EraLifecycle>(era, transport);
  session_ = std::make_shared<detail::ProtocolSession>(std::move(transport), std::move(handlers),
                                                       std::move(lifecycle));
  session_->results().configure(cache_results, fixed_authorization);
}

}  // namespace orvane::mcp
