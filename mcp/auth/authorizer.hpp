#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/async_http.hpp"
#include "interfaces/cancel_token.hpp"
#include "interfaces/export.hpp"
#include "mcp/auth/authorizer_settings.hpp"
#include "mcp/auth/metadata.hpp"
#include "mcp/auth/oauth_config.hpp"
#include "mcp/auth/oauth_url.hpp"
#include "mcp/auth/token_store.hpp"

namespace orvane::mcp::detail {

// OAuth authorization of one MCP server over HTTP. The transport asks for the headers before
// each request and hands every 401 or 403 to handle_challenge, then sends the request again:
//
//   for (int attempt = 1;; ++attempt) {
//     auto headers = co_await authorizer.authorization_headers(method, url, deadline, cancel);
//     ... send with those headers ...
//     if (status != 401 && status != 403) break;
//     co_await authorizer.handle_challenge(status, www_authenticate, deadline, cancel, attempt,
//                                          dpop_nonce);
//   }
//
// A browser login's redirect (OAuthConfig::open_redirect) is open only while that login runs.
//
// The token goes to the MCP server's origin only (may_receive_token); the authorization server
// sees the client's own credentials at its token endpoint, never the access token. Every HTTP
// exchange of a flow goes through the shared engine (async_request), bounded by the call's
// deadline and cancel token and by the request timeout of its AuthorizerSettings, with their TLS
// and proxy.
//
// Errors: MCPTransportError with a fixed "MCP ..." text that never holds a token, secret, code
// or verifier. Timeout for the deadline ("MCP RPC deadline elapsed"), Cancelled for the token or
// terminal cancellation of the awaiting coroutine, Io for a request that failed below HTTP,
// Protocol for a malformed document from a server, HttpStatus (with the challenge's status,
// 401 or 403, for the caller's dispatch) for everything the authorization refused.
//
// Threads: the coroutine forms run on the caller's executor; the blocking forms run them on the
// calling thread. State (tokens, discovery, client identities, DPoP key and nonces, the running
// flow) sits under one mutex, never held across an await, a token-store call or a callback of
// the configuration, so calls may come from several
// threads. Concurrent challenges run one flow: the others wait for it and then return, so that
// their requests go again with its tokens.
class ORVANE_API Authorizer {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  // Challenges answered per call; the next one fails the call.
  static constexpr int max_attempts = 3;

  // `server_url`: the URL MCP requests go to, path included. `settings` gives the request
  // timeout, TLS and proxy used for the authorization server. Throws std::invalid_argument
  // when the server URL is not https (or http on a loopback host), or when the configuration
  // cannot work: authorization code without `authorize`, or without `open_redirect` and with an
  // insecure `redirect_uri`.
  Authorizer(std::string server_url, OAuthConfig config, AuthorizerSettings settings);
  ~Authorizer();
  Authorizer(const Authorizer&) = delete;
  Authorizer& operator=(const Authorizer&) = delete;

  // "Bearer <token>" for the next request, or nullopt when there is no token yet. Tokens a flow
  // just fetched go out as they are, for the requests that waited for them. Otherwise a token
  // within refresh_margin_seconds of its expiry is refreshed first (refresh token, or a new
  // client credentials grant); when that fails, the token held is used all the same, expired or
  // not (the MCP server's 401 then leads to a grant). Fails only for the call's bounds (Timeout,
  // Cancelled).
  asio::awaitable<std::optional<std::string>, asio::any_io_executor> authorization_header(
      time_point deadline, std::shared_ptr<graph::CancelToken> cancel);

  // Answers the MCP server's 401 or 403 and its WWW-Authenticate value (several fields joined
  // with ", "; a malformed value counts as a challenge without hints). 401: refresh when a
  // refresh token is held, otherwise (or when that fails) discovery, identity and a new grant.
  // 403 with error="insufficient_scope": a new grant for the union of the scopes held and the
  // challenge's. Any other 403 or status, or `attempt` beyond max_attempts, throws HttpStatus;
  // so does a 401 to the request sent again with the tokens a grant just gave (the
  // authorization server issues tokens the MCP server does not accept), while a 401 after a
  // refresh goes on to a new grant. Returns once new tokens are held; the caller sends its
  // request again.
  // `dpop_nonce` is the response's DPoP-Nonce, empty for none: a DPoP challenge with
  // error="use_dpop_nonce" is answered by keeping it, and the request goes again.
  asio::awaitable<void, asio::any_io_executor> handle_challenge(
      int status, std::string www_authenticate, time_point deadline,
      std::shared_ptr<graph::CancelToken> cancel, int attempt = 1, std::string dpop_nonce = {});

  // The headers that authorize one request of `method` to `url` (the MCP server's): none
  // without a token, else "Authorization" and, for a DPoP-bound token, "DPoP" with a proof for
  // this request. Fails as authorization_header does.
  asio::awaitable<async::HeaderList, asio::any_io_executor> authorization_headers(
      std::string method, std::string url, time_point deadline,
      std::shared_ptr<graph::CancelToken> cancel);

  // Whether a request to `url` may carry the token: the MCP server's own origin (scheme, host
  // and port) only.
  bool may_receive_token(std::string_view url) const;

  // Blocking forms of the two calls above, driven on the calling thread.
  std::optional<std::string> authorization_header_sync(
      time_point deadline, std::shared_ptr<graph::CancelToken> cancel = nullptr);
  void handle_challenge_sync(int status, std::string www_authenticate, time_point deadline,
                             std::shared_ptr<graph::CancelToken> cancel = nullptr, int attempt = 1,
                             std::string dpop_nonce = {});

  // The tokens held now; nullopt before the first grant.
  std::optional<OAuthTokens> tokens() const;

 private:
  struct Discovery {
    AuthServerMetadata server;
    std::string resource;               // sent as RFC 8707 `resource`
    std::vector<std::string> scopes;    // scopes_supported of the resource
    std::string resource_metadata_url;  // where it came from; empty when discovered
  };
  struct Identity {
    std::string client_id;
    std::string client_secret;
    std::string method;        // token endpoint auth method
    std::string redirect_uri;  // registered with; empty for none or unknown
  };
  struct Flow;  // one request of a flow and its bounds (authorizer.cpp)

  // How a flow answered its challenge.
  enum class Answer { None, Refreshed, Granted };

  asio::awaitable<Answer, asio::any_io_executor> run_flow(int status, std::string www_authenticate,
                                                          bool may_refresh, Flow& flow);
  asio::awaitable<bool, asio::any_io_executor> wait_for_running_flow(Flow& flow);
  asio::awaitable<Discovery, asio::any_io_executor> discover(std::string resource_metadata_url,
                                                             Flow& flow);
  asio::awaitable<AuthServerMetadata, asio::any_io_executor> server_metadata(std::string issuer,
                                                                             Flow& flow);
  std::optional<Identity> known_identity(const Discovery& discovery) const;
  asio::awaitable<Identity, asio::any_io_executor> register_client(const Discovery& discovery,
                                                                   std::string redirect_uri,
                                                                   Flow& flow);
  asio::awaitable<OAuthTokens, asio::any_io_executor> authorization_code(
      const Discovery& discovery, const Identity& client, std::vector<std::string> scopes,
      std::string redirect_uri, Flow& flow);
  asio::awaitable<OAuthTokens, asio::any_io_executor> token_request(
      const Discovery& discovery, const Identity& client,
      std::vector<std::pair<std::string, std::string>> params, std::string requested_scope,
      std::string previous_refresh_token, Flow& flow);
  asio::awaitable<bool, asio::any_io_executor> renew(Flow& flow);
  asio::awaitable<std::optional<OAuthTokens>, asio::any_io_executor> current_tokens(
      time_point deadline, std::shared_ptr<graph::CancelToken> cancel);
  async::HeaderList token_request_headers(const Identity& client, Flow& flow) const;
  std::string workload_assertion(Flow& flow) const;
  void add_client_authentication(const AuthServerMetadata& server, const Identity& client,
                                 std::vector<std::pair<std::string, std::string>>& params,
                                 Flow& flow) const;

  // DPoP: the key (made on first use), proofs, and the nonce each server asked for.
  enum class Nonce { AuthorizationServer, ResourceServer };
  std::string dpop_key();
  std::string proof(const std::string& key, std::string_view method, std::string_view url,
                    std::string_view access_token, Nonce which, Flow& flow) const;
  // Keeps a well-formed nonce; true when it differs from the one held.
  bool keep_nonce(Nonce which, const async::HttpResponse& response);
  bool keep_nonce(Nonce which, std::string nonce);
  asio::awaitable<async::HttpResponse, asio::any_io_executor> request(
      std::string method, std::string url, std::string body, async::HeaderList headers,
      std::string_view what, Flow& flow);

  void ensure_loaded();
  void keep(OAuthTokens tokens);
  std::string token_auth_method(const AuthServerMetadata& server) const;

  std::string server_url_;
  OAuthUrl server_;
  OAuthConfig config_;
  AuthorizerSettings settings_;
  std::shared_ptr<TokenStore> store_;

  mutable std::mutex mutex_;
  bool loaded_ = false;
  std::optional<OAuthTokens> tokens_;
  std::optional<Discovery> discovery_;
  // Client identities by the exact issuer of the authorization server that gave them.
  std::map<std::string, Identity> clients_;
  // The scopes the last grant asked for, kept through a step-up.
  std::vector<std::string> requested_scopes_;
  std::string dpop_key_;
  std::string server_nonce_;
  std::string resource_nonce_;
  bool flow_running_ = false;
  // How the last flow answered: a 401 to the token a grant just gave ends the call.
  Answer last_answer_ = Answer::None;
  // Requests that carry the tokens a flow just fetched whatever their expiry says (a lifetime of
  // 0 included): the flow's own and those of the callers that waited for it.
  std::size_t fresh_uses_ = 0;
  // Wakes the callers waiting for the running flow; each posts to its own executor.
  std::map<std::uint64_t, std::function<void()>> flow_waiters_;
  std::uint64_t last_waiter_ = 0;
};

}  // namespace orvane::mcp::detail
