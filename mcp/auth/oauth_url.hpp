#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interfaces/export.hpp"

namespace orvane::mcp::detail {

// An absolute http(s) URL in parts. Scheme and host are lower case, the host without brackets;
// the port is empty when the URL names none.
struct ORVANE_API OAuthUrl {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;   // "" or starting with "/"
  std::string query;  // without "?"
  bool has_query = false;

  // The port, or the scheme's default.
  std::string effective_port() const;
  // scheme://host[:port], the port only when not the scheme's default.
  std::string origin() const;
  // The URL without its fragment; with a path of only "/" dropped (the canonical resource form).
  std::string canonical() const;
};

// Parses an absolute http or https URL; the fragment is dropped. Throws std::invalid_argument
// ("MCP <what> is not an absolute http(s) URL") for anything else, user information included.
ORVANE_API OAuthUrl parse_oauth_url(std::string_view url, std::string_view what);

// localhost, 127.0.0.0/8 and ::1.
ORVANE_API bool is_loopback_host(std::string_view host);

// Throws std::invalid_argument ("MCP <what> must use https (http only on a loopback host)")
// unless `url` is https, or http on a loopback host.
ORVANE_API void require_secure_url(const OAuthUrl& url, std::string_view what);

// Same scheme, host and effective port.
ORVANE_API bool same_origin(const OAuthUrl& a, const OAuthUrl& b);

// application/x-www-form-urlencoded, every byte but the unreserved ones percent-encoded.
ORVANE_API std::string form_encode(std::string_view text);
ORVANE_API std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
// Decodes one form component ("+" is a space); throws std::invalid_argument for a bad escape.
ORVANE_API std::string form_decode(std::string_view text);
// The pairs of a query string, decoded.
ORVANE_API std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace orvane::mcp::detail
