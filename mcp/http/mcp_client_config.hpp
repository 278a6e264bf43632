#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/async_http.hpp"
#include "mcp/auth/oauth_config.hpp"
#include "mcp/client_handlers.hpp"
#include "mcp/protocol_era.hpp"

namespace orvane::mcp {

// Whom an https:// server must be vouched for by, and who the client is; a path that cannot be
// read fails the client's construction.
using TlsConfig = async::TlsConfig;

// Settings of an MCP client that talks to its server over streamable HTTP.
struct MCPClientConfig {
  // Upper bound of one HTTP request in milliseconds; 0 or less leaves only
  // the call's deadline.
  std::int64_t timeout_ms = 30000;
  // Requests go to the URL's path exactly as given ("/" when it has none). Off, "/mcp" is
  // appended to a path that does not end in it ("http://host:8000" posts to "/mcp").
  bool path_as_given = false;
  // Sent on every request after the fixed headers.
  std::vector<std::pair<std::string, std::string>> headers;
  // Called once per request; its headers are appended after all others.
  std::function<std::vector<std::pair<std::string, std::string>>()> header_provider;
  TlsConfig tls;
  // Proxy URL (http://, https://, socks4://, socks4a://, socks5:// or socks5h://); empty for a
  // direct connection. The library reads no proxy from the environment.
  std::string proxy;
  // Comma-separated hosts or domains reached directly despite `proxy`; "*" for all.
  std::string no_proxy;
  // Server requests and notifications: see ClientHandlers.
  ClientHandlers handlers;
  // OAuth authorization of the server; off unless enabled.
  OAuthConfig oauth;
  // The protocol revision to speak, or how to choose it (ProtocolEra); chosen once per client.
  ProtocolEra protocol = ProtocolEra::Default;
  // Results the server marks cacheable ("ttlMs") are served again while fresh; off, every call
  // goes to the server.
  bool cache_results = true;
};

}  // namespace orvane::mcp
