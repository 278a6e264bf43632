#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/export.hpp"

// The JSON documents of an OAuth flow, read from untrusted servers: protected-resource metadata
// (RFC 9728), authorization-server metadata (RFC 8414, OpenID discovery), client registration
// (RFC 7591) and token responses. Each parse is depth- and size-bounded and throws
// MCPTransportError (Protocol) with a fixed "MCP ..." text that never quotes a secret.
namespace orvane::mcp::detail {

// Largest metadata, registration or token response body read.
inline constexpr std::size_t max_oauth_body_bytes = 1024 * 1024;
// Deepest JSON nesting accepted in those bodies; they are flat records.
inline constexpr std::size_t max_oauth_json_depth = 32;
// Longest string field and longest list kept from them.
inline constexpr std::size_t max_oauth_field_bytes = 16384;
inline constexpr std::size_t max_oauth_list_entries = 256;
// Longest access or refresh token kept: the access token goes into every request's head.
inline constexpr std::size_t max_oauth_token_bytes = 8192;
// Longest JWT bearer assertion sent; platform tokens are a few KiB.
inline constexpr std::size_t max_oauth_assertion_bytes = 16384;
// Longest DPoP-Nonce kept; it goes back in every proof.
inline constexpr std::size_t max_dpop_nonce_bytes = 1024;

struct ResourceMetadata {
  std::string resource;
  std::vector<std::string> authorization_servers;
  std::vector<std::string> scopes_supported;
};

struct AuthServerMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string registration_endpoint;
  std::vector<std::string> scopes_supported;
  std::vector<std::string> response_types_supported;
  std::vector<std::string> grant_types_supported;
  std::vector<std::string> token_endpoint_auth_methods_supported;
  std::vector<std::string> code_challenge_methods_supported;
  bool client_id_metadata_document_supported = false;
  bool authorization_response_iss_parameter_supported = false;
};

struct ClientRegistration {
  std::string client_id;
  std::string client_secret;
  std::string token_endpoint_auth_method;
};

struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  std::string scope;
  std::optional<std::int64_t> expires_in;
};

// The "error" and "error_description" of an OAuth error body, escaped for a message; empty
// when the body is not one.
struct OAuthErrorBody {
  std::string error;
  std::string description;
};

ORVANE_API ResourceMetadata parse_resource_metadata(std::string_view body);
ORVANE_API AuthServerMetadata parse_auth_server_metadata(std::string_view body);
ORVANE_API ClientRegistration parse_client_registration(std::string_view body);
// Checked whole before anything is kept: access_token a b64token (RFC 6750 2.1) of at most
// max_oauth_token_bytes, token_type Bearer (any case; DPoP too when `dpop`), expires_in a
// non-negative integer (or its decimal text), refresh_token visible characters (RFC 6749 A.17),
// scope space-separated scope tokens (RFC 6749 3.3). token_type comes back as "Bearer" or
// "DPoP".
ORVANE_API TokenResponse parse_token_response(std::string_view body, bool dpop = false);
// Whether `token` can go into an Authorization header as a b64token of a bounded length.
ORVANE_API bool is_well_formed_access_token(std::string_view token);
ORVANE_API OAuthErrorBody parse_oauth_error(std::string_view body);

// Where a server's protected-resource metadata may be: the path-aware well-known URL first (when
// the server URL has a path), then the root one.
ORVANE_API std::vector<std::string> resource_metadata_urls(std::string_view server_url);
// Where an issuer's metadata may be, in the order to try: with a path, OAuth and OpenID with
// the path inserted, then OpenID with it appended; without, OAuth then OpenID.
ORVANE_API std::vector<std::string> auth_server_metadata_urls(std::string_view issuer);

// Whether the metadata's `resource` names the server at `server_url`: the same canonical URL
// (scheme and host in any case, no fragment, no lone trailing "/"), or a prefix of it on the same
// origin ending at a path segment.
ORVANE_API bool resource_covers(std::string_view resource, std::string_view server_url);

}  // namespace orvane::mcp::detail
