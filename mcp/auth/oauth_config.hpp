#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/export.hpp"
#include "mcp/auth/token_store.hpp"

namespace orvane::mcp {

// How the client gets its tokens.
enum class OAuthGrant {
  // A person approves in a browser: authorization code with PKCE, through `authorize`.
  AuthorizationCode,
  // A machine client authenticates as itself (client credentials grant); no person involved.
  ClientCredentials,
  // A workload presents a JWT its platform issued it (workload identity; the JWT bearer grant,
  // RFC 7523 2.1), from `assertion`; no registration, no person.
  JwtBearer,
};

// How the client proves its identity at the token endpoint. Automatic picks, for a client of
// the configuration: private_key_jwt with a key, client_secret_basic (or client_secret_post when
// the server lists only that) with a secret, none otherwise; a registered client uses what its
// registration returned.
enum class TokenEndpointAuth {
  Automatic,
  ClientSecretBasic,
  ClientSecretPost,
  None,
  PrivateKeyJwt,
};

// OAuth authorization for an MCP server over HTTP that answers 401 or 403 with a Bearer (or
// DPoP) challenge. The client discovers the authorization server from the MCP server, registers
// or uses a configured identity, obtains tokens and sends them as "Authorization: Bearer" (or
// "DPoP", with a proof) to the MCP server's origin only.
struct OAuthConfig {
  // Off: a 401 or 403 fails the call as any other status does.
  bool enabled = false;
  OAuthGrant grant = OAuthGrant::AuthorizationCode;

  // A client registered beforehand with the authorization server; empty for none. Preferred
  // over every other way of getting an identity.
  std::string client_id;
  std::string client_secret;  // never shown in errors
  TokenEndpointAuth token_endpoint_auth = TokenEndpointAuth::Automatic;
  // For private_key_jwt: the client's EC P-256 private key as PEM text (ES256) and the key id
  // the server knows it by (may be empty).
  std::string private_key_pem;
  std::string private_key_id;

  // An https URL serving this client's metadata document, used as the client id when the
  // authorization server supports such documents; empty for none.
  std::string client_metadata_url;
  // The name given when the client registers itself.
  std::string client_name = "orvane-mcp";

  // Authorization code only: where the authorization server sends the person back (https, or
  // http on a loopback host); it must be registered or is registered with the client.
  std::string redirect_uri;
  // Authorization code only, in place of a fixed `redirect_uri`: opens where the browser comes
  // back for one login (a loopback listener, say) and returns its redirect URI. Called when a
  // login begins, before the client registers, since registration names the URI; `registered`
  // is the redirect URI the client in use was registered with (empty for none), to be returned
  // when it can still be listened on. `close_redirect` is called once the login has ended,
  // however it ended (`authorize` may close sooner). Both run on the calling thread; a thrown
  // exception from `open_redirect` ends the authorization with it.
  std::function<std::string(const std::string& registered)> open_redirect;
  std::function<void()> close_redirect;
  // Shows `authorization_url` to a person (opens a browser, prints it) and returns the full
  // redirect URL the browser was sent to. Runs on the calling thread and may block; a thrown
  // exception ends the authorization with it. The call's deadline is checked when it returns.
  std::function<std::string(const std::string& authorization_url)> authorize;

  // JWT bearer only: the assertion for one token request, a compact JWT whose audience is the
  // authorization server. Called for every grant (workload tokens are short-lived: read it
  // afresh, from the file the platform keeps up to date, say); runs on the calling thread, and
  // a thrown exception ends the authorization with it. `client_id`, when set, goes with it, and
  // a secret or key authenticates the client as for the other grants.
  std::function<std::string()> assertion;

  // Scopes to ask for when no challenge or metadata names any (client credentials mostly).
  std::vector<std::string> scopes;

  // Sender-constrained tokens (DPoP, RFC 9449): the client makes an EC P-256 key of its own,
  // kept with its tokens, and proves with it that it holds the key at the token endpoint and
  // in every request to the MCP server, so that a token taken elsewhere is no use. A server
  // that does not bind tokens answers with Bearer ones, which are used as such.
  bool dpop = false;

  // Where tokens are kept; null for memory only.
  std::shared_ptr<TokenStore> token_store;
  // An access token this close to its expiry is refreshed before it is sent.
  std::int64_t refresh_margin_seconds = 60;
};

}  // namespace orvane::mcp
