#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::mcp {

// Settings of an MCP client that talks to its server over streamable HTTP.
struct MCPClientConfig {
  // Upper bound of one HTTP request in milliseconds; 0 or less leaves only
  // the call's deadline.
  std::int64_t timeout_ms = 30000;
  // Sent on every request after the fixed headers.
  std::vector<std::pair<std::string, std::string>> headers;
  // Called once per request; its headers are appended after all others.
  std::function<std::vector<std::pair<std::string, std::string>>()> header_provider;
};

}  // namespace orvane::mcp
