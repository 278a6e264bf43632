#include "mcp/auth/metadata.hpp"

#include <stdexcept>
#include <utility>

#include "interfaces/json.hpp"
#include "interfaces/mcp_types.hpp"
#include "mcp/auth/oauth_url.hpp"
#include "mcp/session/json_limits.hpp"
#include "mcp/session/transport_errors.hpp"

namespace orvane::mcp::detail {
namespace {

[[noreturn]] void malformed(std::string_view what, std::string_view why) {
  throw MCPTransportError(MCPFailure::Protocol,
                          "MCP " + std::string(what) + " is malformed: " + std::string(why), 0);
}

json parse_object(std::string_view body, std::string_view what) {
  if (body.size() > max_oauth_body_bytes) malformed(what, "larger than its limit");
  json value;
  try {
    value = parse_json_bounded(body, max_oauth_json_depth);
  } catch (const json::parse_error&) {
    malformed(what, "not JSON");
  }
  if (!value.is_object()) malformed(what, "not a JSON object");
  return value;
}

std::string string_field(const json& object, const char* name, std::string_view what,
                         bool required) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) {
    if (required) malformed(what, std::string("\"") + name + "\" is missing");
    return {};
  }
  if (!found->is_string()) malformed(what, std::string("\"") + name + "\" is not a string");
  const auto& text = found->get_ref<const std::string&>();
  if (text.size() > max_oauth_field_bytes)
    malformed(what, std::string("\"") + name + "\" is too long");
  if (required && text.empty()) malformed(what, std::string("\"") + name + "\" is empty");
  return text;
}

std::vector<std::string> list_field(const json& object, const char* name, std::string_view what) {
  std::vector<std::string> out;
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return out;
  if (!found->is_array()) malformed(what, std::string("\"") + name + "\" is not a list");
  if (found->size() > max_oauth_list_entries)
    malformed(what, std::string("\"") + name + "\" has too many entries");
  for (const json& entry : *found) {
    if (!entry.is_string() || entry.get_ref<const std::string&>().size() > max_oauth_field_bytes)
      malformed(what, std::string("\"") + name + "\" holds a bad entry");
    out.push_back(entry.get<std::string>());
  }
  return out;
}

bool flag_field(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c =
        text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// RFC 6749 A.17: %x20-7E.
bool is_visible_text(std::string_view text) {
  for (const char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// RFC 6749 3.3: scope-tokens of %x21 / %x23-5B / %x5D-7E, one space between.
bool is_scope_list(std::string_view text) {
  std::size_t token = 0;
  for (const char c : text) {
    if (c == ' ') {
      if (token == 0) return false;
      token = 0;
    } else if (c < 0x21 || c > 0x7e || c == '"' || c == '\\') {
      return false;
    } else {
      ++token;
    }
  }
  return text.empty() || token != 0;
}

std::string trim_trailing_slash(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

ResourceMetadata parse_resource_metadata(std::string_view body) {
  constexpr std::string_view what = "protected resource metadata";
  const json object = parse_object(body, what);
  ResourceMetadata out;
  out.resource = string_field(object, "resource", what, true);
  out.authorization_servers = list_field(object, "authorization_servers", what);
  out.scopes_supported = list_field(object, "scopes_supported", what);
  return out;
}

AuthServerMetadata parse_auth_server_metadata(std::string_view body) {
  constexpr std::string_view what = "authorization server metadata";
  const json object = parse_object(body, what);
  AuthServerMetadata out;
  out.issuer = string_field(object, "issuer", what, true);
  out.authorization_endpoint = string_field(object, "authorization_endpoint", what, false);
  out.token_endpoint = string_field(object, "token_endpoint", what, true);
  out.registration_endpoint = string_field(object, "registration_endpoint", what, false);
  out.scopes_supported = list_field(object, "scopes_supported", what);
  out.response_types_supported = list_field(object, "response_types_supported", what);
  out.grant_types_supported = list_field(object, "grant_types_supported", what);
  out.token_endpoint_auth_methods_supported =
      list_field(object, "token_endpoint_auth_methods_supported", what);
  out.code_challenge_methods_supported =
      list_field(object, "code_challenge_methods_supported", what);
  out.client_id_metadata_document_supported =
      flag_field(object, "client_id_metadata_document_supported");
  out.authorization_response_iss_parameter_supported =
      flag_field(object, "authorization_response_iss_parameter_supported");
  return out;
}

ClientRegistration parse_client_registration(std::string_view body) {
  constexpr std::string_view what = "client registration response";
  const json object = parse_object(body, what);
  ClientRegistration out;
  out.client_id = string_field(object, "client_id", what, true);
  out.client_secret = string_field(object, "client_secret", what, false);
  out.token_endpoint_auth_method = string_field(object, "token_endpoint_auth_method", what, false);
  return out;
}

TokenResponse parse_token_response(std::string_view body, bool dpop) {
  constexpr std::string_view what = "token response";
  const json object = parse_object(body, what);
  TokenResponse out;
  out.access_token = string_field(object, "access_token", what, true);
  out.token_type = string_field(object, "token_type", what, true);
  if (dpop && equals_lower(out.token_type, "dpop")) {
    out.token_type = "DPoP";
  } else if (equals_lower(out.token_type, "bearer")) {
    out.token_type = "Bearer";
  } else {
    malformed(what, "token_type is \"" + escaped_for_message(out.token_type, 32) + "\", not " +
                        (dpop ? "Bearer or DPoP" : "Bearer"));
  }
  // The token goes into request heads: a line break there would be a header of the server's.
  if (out.access_token.size() > max_oauth_token_bytes)
    malformed(what, "\"access_token\" is too long");
  if (!is_well_formed_access_token(out.access_token))
    malformed(what, "\"access_token\" holds characters a bearer token may not");
  out.refresh_token = string_field(object, "refresh_token", what, false);
  if (out.refresh_token.size() > max_oauth_token_bytes)
    malformed(what, "\"refresh_token\" is too long");
  if (!is_visible_text(out.refresh_token))
    malformed(what, "\"refresh_token\" holds characters a token may not");
  out.scope = string_field(object, "scope", what, false);
  if (!is_scope_list(out.scope)) malformed(what, "\"scope\" is not a list of scope tokens");
  if (const auto found = object.find("expires_in"); found != object.end() && !found->is_null()) {
    // Some servers send the number as a string.
    std::int64_t seconds = -1;
    if (found->is_number_integer() || found->is_number_unsigned()) {
      seconds = found->is_number_unsigned() && found->get<std::uint64_t>() > (1ULL << 40)
                    ? (std::int64_t{1} << 40)
                    : found->get<std::int64_t>();
    } else if (found->is_string()) {
      const auto& text = found->get_ref<const std::string&>();
      if (!text.empty() && text.size() <= 12 &&
          text.find_first_not_of("0123456789") == std::string::npos)
        seconds = std::stoll(text);
    }
    if (seconds < 0) malformed(what, "\"expires_in\" is not a number of seconds");
    out.expires_in = std::min<std::int64_t>(seconds, std::int64_t{1} << 40);
  }
  return out;
}

bool is_well_formed_access_token(std::string_view token) {
  // b64token = 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/" ) *"="
  if (token.empty() || token.size() > max_oauth_token_bytes) return false;
  std::size_t end = token.size();
  while (end > 0 && token[end - 1] == '=') --end;
  if (end == 0) return false;
  for (std::size_t i = 0; i < end; ++i) {
    const char c = token[i];
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '.' && c != '_' && c != '~' && c != '+' && c != '/')
      return false;
  }
  return true;
}

OAuthErrorBody parse_oauth_error(std::string_view body) {
  OAuthErrorBody out;
  if (body.size() > max_oauth_body_bytes) return out;
  try {
    const json object = parse_json_bounded(body, max_oauth_json_depth);
    if (!object.is_object()) return out;
    if (const auto e = object.find("error"); e != object.end() && e->is_string())
      out.error = escaped_for_message(e->get_ref<const std::string&>(), 64);
    if (const auto d = object.find("error_description"); d != object.end() && d->is_string())
      out.description = escaped_for_message(d->get_ref<const std::string&>(), 200);
  } catch (const json::parse_error&) {
  }
  return out;
}

std::vector<std::string> resource_metadata_urls(std::string_view server_url) {
  const OAuthUrl url = parse_oauth_url(server_url, "server URL");
  const std::string root = url.origin() + "/.well-known/oauth-protected-resource";
  const std::string path = trim_trailing_slash(url.path);
  if (path.empty()) return {root};
  return {root + path, root};
}

std::vector<std::string> auth_server_metadata_urls(std::string_view issuer) {
  const OAuthUrl url = parse_oauth_url(issuer, "authorization server issuer");
  const std::string origin = url.origin();
  const std::string path = trim_trailing_slash(url.path);
  if (path.empty()) {
    return {origin + "/.well-known/oauth-authorization-server",
            origin + "/.well-known/openid-configuration"};
  }
  return {origin + "/.well-known/oauth-authorization-server" + path,
          origin + "/.well-known/openid-configuration" + path,
          origin + path + "/.well-known/openid-configuration"};
}

bool resource_covers(std::string_view resource, std::string_view server_url) {
  OAuthUrl named, server;
  try {
    named = parse_oauth_url(resource, "resource");
    server = parse_oauth_url(server_url, "server URL");
  } catch (const std::invalid_argument&) {
    return false;
  }
  if (named.canonical() == server.canonical()) return true;
  if (!same_origin(named, server) || named.has_query) return false;
  const std::string prefix = trim_trailing_slash(named.path);
  const std::string path = server.path;
  return path.compare(0, prefix.size(), prefix) == 0 &&
         (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace orvane::mcp::detail
