// The client's URL constructors: streamable HTTP.
#include <utility>

#include "mcp/http/http_session.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/protocol_session.hpp"

namespace orvane::mcp {

MCPClient::MCPClient(const std::string& url) : MCPClient(url, MCPClientConfig{}) {}

MCPClient::MCPClient(const std::string& url, MCPClientConfig config)
    : session_(std::make_shared<detail::ProtocolSession>(
          std::make_shared<detail::HttpSession>(url, std::move(config)))) {}

}  // namespace orvane::mcp
