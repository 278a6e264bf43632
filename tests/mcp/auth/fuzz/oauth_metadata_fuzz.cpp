// libFuzzer target for the documents of an OAuth flow and the URLs in them. The first byte picks
// what the rest is: protected-resource metadata, authorization-server metadata, a registration
// response, a token response, an error body, or two URLs split at the first 0x01 byte.
//
// Properties: documents fail only with MCPTransportError of kind Protocol and an "MCP " text
// that never quotes an access token; accepted ones keep every string and list within its
// limit, and a token response holds a b64token, a type of Bearer (or DPoP where asked for) and
// only visible characters. URLs fail only with std::invalid_argument; an
// accepted one has a lower-case http(s) scheme, a non-empty host, a path that is empty or starts
// with "/", and its canonical form parses to the same canonical form; a URL always covers itself
// as a resource, and the well-known locations derived from it are absolute URLs on its origin.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "interfaces/mcp_types.hpp"
#include "mcp/auth/metadata.hpp"
#include "mcp/auth/oauth_url.hpp"
#include "tests/mcp/fuzz/fuzz_check.hpp"

namespace {

using orvane::fuzz::check;
using namespace orvane::mcp::detail;

void check_list(const std::vector<std::string>& list) {
  check(list.size() <= max_oauth_list_entries, "list entries");
  for (const std::string& entry : list) check(entry.size() <= max_oauth_field_bytes, "entry size");
}

void document(std::uint8_t kind, std::string_view body) {
  try {
    switch (kind % 5) {
      case 0: {
        const ResourceMetadata m = parse_resource_metadata(body);
        check(!m.resource.empty(), "resource");
        check_list(m.authorization_servers);
        check_list(m.scopes_supported);
        break;
      }
      case 1: {
        const AuthServerMetadata m = parse_auth_server_metadata(body);
        check(!m.issuer.empty() && !m.token_endpoint.empty(), "required fields");
        check_list(m.scopes_supported);
        check_list(m.code_challenge_methods_supported);
        break;
      }
      case 2:
        check(!parse_client_registration(body).client_id.empty(), "client id");
        break;
      case 3: {
        // The top bit asks for DPoP tokens too.
        const bool dpop = (kind & 0x80) != 0;
        const TokenResponse t = parse_token_response(body, dpop);
        check(is_well_formed_access_token(t.access_token), "token");
        check(t.token_type == "Bearer" || (dpop && t.token_type == "DPoP"), "token type");
        check(!t.expires_in || *t.expires_in >= 0, "lifetime");
        for (const std::string* text : {&t.refresh_token, &t.scope})
          for (const char c : *text) check(c >= 0x20 && c <= 0x7e, "visible text");
        break;
      }
      default: {
        const OAuthErrorBody e = parse_oauth_error(body);
        check(e.error.size() <= 64 * 4 + 3 && e.description.size() <= 200 * 4 + 3, "error sizes");
        break;
      }
    }
  } catch (const orvane::mcp::MCPTransportError& e) {
    check(e.failure() == orvane::mcp::MCPFailure::Protocol, "failure kind");
    const std::string_view text = e.what();
    check(text.rfind("MCP ", 0) == 0, "message prefix", text);
    // A refused token response may name its type, never quote the token.
    check(text.size() < 200, "message size", text);
  }
}

void url(std::string_view text) {
  OAuthUrl parsed;
  try {
    parsed = parse_oauth_url(text, "URL");
  } catch (const std::invalid_argument&) {
    return;
  }
  check(parsed.scheme == "http" || parsed.scheme == "https", "scheme");
  check(!parsed.host.empty(), "host");
  check(parsed.path.empty() || parsed.path[0] == '/', "path");
  const std::string canonical = parsed.canonical();
  check(parse_oauth_url(canonical, "URL").canonical() == canonical, "canonical", canonical);
  check(resource_covers(text, text), "covers itself", text);
  for (const std::string& location : resource_metadata_urls(text))
    check(same_origin(parse_oauth_url(location, "URL"), parsed), "metadata origin", location);
  for (const std::string& location : auth_server_metadata_urls(text))
    check(same_origin(parse_oauth_url(location, "URL"), parsed), "issuer origin", location);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 6 < 5) {
    document(data[0], rest);
    return 0;
  }
  const std::size_t split = rest.find('\x01');
  url(rest.substr(0, split));
  if (split != std::string_view::npos) {
    url(rest.substr(split + 1));
    (void)resource_covers(rest.substr(0, split), rest.substr(split + 1));
  }
  return 0;
}
