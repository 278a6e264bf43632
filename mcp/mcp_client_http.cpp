// The client's URL constructors: streamable HTTP.
#include <utility>

#include "mcp/http/http_transport.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/session/protocol_session.hpp"

namespace orvane::mcp {

MCPClient::MCPClient(const std::string& url) : MCPClient(url, MCPClientConfig{}) {}

MCPClient::MCPClient(const std::string& url, MCPClientConfig config) {
  ClientHandlers handlers = config.handlers;
  session_ = std::make_shared<detail::ProtocolSession>(
      std::make_shared<detail::HttpTransport>(url, std::move(config)), std::move(handlers));
}

}  // namespace orvane::mcp
