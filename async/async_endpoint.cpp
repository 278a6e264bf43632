// Server URLs split into host, port, path and TLS flag.
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "interfaces/async_http.hpp"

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
