#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "interfaces/export.hpp"

namespace orvane::mcp {

// What the client holds for one MCP server after authorizing: the tokens and the client
// identity they were issued to, so that a later process can refresh them. Secrets: keep this
// record where only the user can read it.
struct OAuthTokens {
  std::string access_token;
  std::string token_type = "Bearer";  // or "DPoP"
  std::string refresh_token;          // empty when none was issued
  std::string scope;  // space-separated scopes granted (or requested, when not echoed)
  // When the access token expires, in seconds since the Unix epoch; 0 when unknown.
  std::int64_t expires_at = 0;
  // The authorization server that issued them and the client identity used there.
  std::string issuer;
  std::string client_id;
  std::string client_secret;
  std::string token_endpoint_auth_method;
  // The redirect URI that client was registered with; empty when it registered none.
  std::string redirect_uri;
  // With DPoP: the client's EC P-256 private key (PEM) the tokens are bound to, kept with them
  // so that a later process can prove it holds the key.
  std::string dpop_key_pem;
};

// Where tokens live between calls and processes, per MCP server URL (as given to the client).
// The application implements it to keep tokens in a keyring or a file of its choosing; the
// library itself never writes files. Both calls may come from any thread of the client, never
// concurrently for one client; they must not block for long.
class ORVANE_API TokenStore {
 public:
  virtual ~TokenStore();
  virtual std::optional<OAuthTokens> load(const std::string& server_url) = 0;
  virtual void save(const std::string& server_url, const OAuthTokens& tokens) = 0;
  // The stored tokens were refused for good (revoked, or their client is gone).
  virtual void forget(const std::string& server_url) = 0;
};

// The default store: tokens live in this process's memory only.
class ORVANE_API InMemoryTokenStore final : public TokenStore {
 public:
  InMemoryTokenStore();
  ~InMemoryTokenStore() override;
  std::optional<OAuthTokens> load(const std::string& server_url) override;
  void save(const std::string& server_url, const OAuthTokens& tokens) override;
  void forget(const std::string& server_url) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvane::mcp
