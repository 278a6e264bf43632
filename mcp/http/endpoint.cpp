// Server URLs: splitting into host, port, path and TLS flag, the request
// path ("/mcp" completed unless the URL is used as given), and the header
// check every request goes through.
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "interfaces/async_http.hpp"
#include "mcp/http/http_transport.hpp"

namespace orvane::async {
namespace {

[[noreturn]] void reject(const char* message) { throw std::invalid_argument(message); }

std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Digits only, 1-65535, in canonical form.
std::string canonical_port(const std::string& text) {
  if (text.empty()) reject("invalid HTTP endpoint port");
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') reject("invalid HTTP endpoint port");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) reject("invalid HTTP endpoint port");
  }
  if (value < 1 || value > 65535) reject("invalid HTTP endpoint port");
  return std::to_string(value);
}

}  // namespace

AsyncEndpoint split_async_endpoint(const std::string& url) {
  AsyncEndpoint endpoint;
  std::string s = url;

  if (const std::size_t scheme_end = s.find("://"); scheme_end != std::string::npos) {
    const std::string scheme = lowercase(s.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") reject("unsupported HTTP endpoint scheme");
    endpoint.tls = scheme == "https";
    s.erase(0, scheme_end + 3);
  }

  std::string authority = s;
  if (const std::size_t n = s.find_first_of("/?#"); n != std::string::npos) {
    authority = s.substr(0, n);
    if (s[n] != '/') reject("HTTP endpoint base URL must not contain a query or fragment");
    endpoint.path = s.substr(n);
    if (endpoint.path.find('#') != std::string::npos)
      reject("HTTP endpoint base URL must not contain a fragment");
  }
  if (authority.empty() || authority.find('@') != std::string::npos)
    reject("invalid HTTP endpoint authority");

  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) reject("invalid bracketed HTTP endpoint host");
    endpoint.host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.size() < 2 || rest.front() != ':') reject("invalid HTTP endpoint port");
      endpoint.port = rest.substr(1);
    }
  } else if (const std::size_t colon = authority.find(':'); colon != std::string::npos) {
    endpoint.port = authority.substr(colon + 1);
    if (endpoint.port.find(':') != std::string::npos)
      reject("IPv6 HTTP endpoint hosts must use brackets");
    endpoint.host = authority.substr(0, colon);
  } else {
    endpoint.host = authority;
  }

  if (endpoint.host.empty()) reject("HTTP endpoint host is empty");
  if (endpoint.port.empty()) endpoint.port = endpoint.tls ? "443" : "80";
  endpoint.port = canonical_port(endpoint.port);
  return endpoint;
}

}  // namespace orvane::async

namespace orvane::mcp::detail {

// The suffix goes on the path part: a query stays last, and a trailing slash
// is not doubled.
std::string request_path(const std::string& endpoint_path, bool as_given) {
  if (as_given) return endpoint_path.empty() ? "/" : endpoint_path;
  const std::size_t query_start = endpoint_path.find('?');
  std::string path = endpoint_path.substr(0, query_start);
  const std::string query =
      query_start == std::string::npos ? std::string() : endpoint_path.substr(query_start);
  const bool ends_in_mcp =
      path == "/mcp" || (path.size() >= 5 && path.compare(path.size() - 4, 4, "/mcp") == 0);
  if (path.empty() || path == "/") {
    path = "/mcp";
  } else if (!ends_in_mcp) {
    path += path.back() == '/' ? "mcp" : "/mcp";
  }
  return path + query;
}

void validate_headers(const std::vector<std::pair<std::string, std::string>>& headers,
                      std::size_t first) {
  const auto has_line_break = [](const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
  };
  for (std::size_t i = first; i < headers.size(); ++i) {
    const auto& [name, value] = headers[i];
    if (name.empty() || has_line_break(name) || has_line_break(value))
      throw std::invalid_argument("MCP header contains CR/LF or an empty name");
  }
}

}  // namespace orvane::mcp::detail
