// OAuth for MCP over HTTP: discovery, client identity, grants, refresh and the token's scope.
#include "mcp/auth/authorizer.hpp"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "interfaces/json.hpp"
#include "interfaces/mcp_types.hpp"
#include "interfaces/run_sync.hpp"
#include "mcp/auth/pkce.hpp"
#include "mcp/auth/www_authenticate.hpp"
#include "mcp/session/transport_errors.hpp"
#include "runtime/bounded_wait.hpp"

namespace orvane::mcp::detail {
namespace {

using clock = std::chrono::steady_clock;

// Wall-clock seconds, because expiry times are stored with the tokens and must keep their meaning
// after a restart. Deadlines use the steady clock instead.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Splits on spaces and keeps the first occurrence of each scope in its original order. "read write
// read" gives {read, write}: the doubled space yields an empty piece, which is skipped, and the
// second read is already listed.
std::vector<std::string> split_scopes(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view scope = text.substr(0, space);
    if (!scope.empty() && std::find(out.begin(), out.end(), scope) == out.end())
      out.emplace_back(scope);
    // When no space is left, the text becomes empty and the loop ends; otherwise it continues just
    // after the space.
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  }
  return out;
}

// The reverse of split_scopes. An empty list gives an empty string, which callers take as a sign
// to leave the scope parameter out.
std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const std::string& scope : scopes) out += (out.empty() ? "" : " ") + scope;
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Where a request went, for a message: origin and path, never a query.
std::string shown_url(const OAuthUrl& url) {
  return escaped_for_message(url.origin() + url.path, 200);
}

// A login that a 401 started and that failed: what the server asked for comes first, so that
// the step that failed does not read as the whole story. The call's own bounds keep their text.
MCPTransportError login_failure(const MCPTransportError& error) {
  if (error.failure() == MCPFailure::Timeout || error.failure() == MCPFailure::Cancelled ||
      error.failure() == MCPFailure::Closed)
    return error;
  std::string_view what = error.what();
  if (what.starts_with("MCP ")) what.remove_prefix(4);
  return MCPTransportError(
      error.failure(),
      "MCP server answered HTTP 401 (authorization required), and the login failed: " +
          std::string(what),
      error.status());
}

}  // namespace

// The bounds and challenge status of one call, made by authorization_header or handle_challenge
// and passed by reference through every step, so that all requests of a flow share one deadline
// and one token.
struct Authorizer::Flow {
  time_point deadline;
  std::shared_ptr<graph::CancelToken> cancel;
  int status = 401;  // the challenge's, carried by every refusal

  // Ends the flow with an HttpStatus failure. renew turns such a failure into false, while it lets
  // timeouts and cancellations through, so a refusal must not be used to report either of those.
  [[noreturn]] void refuse(std::string message) const {
    throw MCPTransportError(MCPFailure::HttpStatus, std::move(message), status);
  }
  // The call's bounds, after something that may have taken long (a person, say).
  void check_bounds() const {
    // Cancellation is tested first, so a call that is both cancelled and late reports the
    // cancellation.
    if (cancel && cancel->is_cancelled()) throw cancelled_error();
    if (deadline != time_point::max() && clock::now() >= deadline) throw deadline_elapsed_error();
  }
};

Authorizer::Authorizer(std::string server_url, OAuthConfig config, AuthorizerSettings settings)
    : server_url_(std::move(server_url)),
      server_(parse_oauth_url(server_url_, "server URL")),
      config_(std::move(config)),
      settings_(std::move(settings)),
      store_(config_.token_store ? config_.token_store : std::make_shared<InMemoryTokenStore>()) {
  // A token sent in clear text is as good as published.
  require_secure_url(server_, "server URL");
  if (config_.grant == OAuthGrant::AuthorizationCode) {
    if (!config_.authorize)
      throw std::invalid_argument("MCP OAuth authorization code needs an authorize callback");
    if (!config_.open_redirect)
      require_secure_url(parse_oauth_url(config_.redirect_uri, "OAuth redirect URI"),
                         "OAuth redirect URI");
  } else if (config_.grant == OAuthGrant::JwtBearer) {
    if (!config_.assertion)
      throw std::invalid_argument("MCP OAuth JWT bearer grant needs an assertion callback");
  } else if (config_.client_id.empty() && config_.token_endpoint_auth == TokenEndpointAuth::None) {
    throw std::invalid_argument("MCP OAuth client credentials need a client that authenticates");
  }
  if (!config_.client_metadata_url.empty()) {
    const OAuthUrl url = parse_oauth_url(config_.client_metadata_url, "OAuth client metadata URL");
    if (url.scheme != "https" || url.path.size() < 2)
      throw std::invalid_argument("MCP OAuth client metadata URL must be https with a path");
  }
}

Authorizer::~Authorizer() = default;

// The token belongs to the server's origin, so the path does not matter but another origin gets
// false. A URL that cannot be parsed also gets false instead of an exception.
bool Authorizer::may_receive_token(std::string_view url) const {
  try {
    return same_origin(parse_oauth_url(url, "URL"), server_);
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// Hands out a copy, so a caller can keep using it across a co_await without holding the mutex
// while another call replaces or drops the tokens.
std::optional<OAuthTokens> Authorizer::tokens() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

void Authorizer::ensure_loaded() {
  {
    std::lock_guard lock(mutex_);
    if (loaded_) return;
  }
  std::optional<OAuthTokens> stored = store_->load(server_url_);
  std::lock_guard lock(mutex_);
  if (loaded_) return;
  loaded_ = true;
  // A store may hold what an older client kept unchecked; such a token would break every
  // request's head, so it counts as none.
  if (!stored) return;
  if (!stored->client_id.empty() && !stored->issuer.empty())
    clients_.try_emplace(stored->issuer,
                         Identity{stored->client_id, stored->client_secret,
                                  stored->token_endpoint_auth_method, stored->redirect_uri});
  // A key that cannot sign is no key: the client makes a new one, and a token bound to it is
  // of no use.
  bool usable_key = false;
  if (!stored->dpop_key_pem.empty()) {
    try {
      dpop_proof(stored->dpop_key_pem, "GET", "https://key.check/", 0, "", "");
      usable_key = true;
      dpop_key_ = stored->dpop_key_pem;
    } catch (const std::exception&) {
    }
  }
  // Only the two schemes this client speaks go into a header, whatever a store holds.
  const bool bound = stored->token_type == "DPoP" || stored->token_type == "dpop";
  if (bound && !usable_key) return;
  stored->token_type = bound ? "DPoP" : "Bearer";
  if (is_well_formed_access_token(stored->access_token)) tokens_ = std::move(stored);
}

// Saves to the store before changing memory: if save throws, tokens_ keeps its old value. The
// store call is made outside the mutex, as in ensure_loaded.
void Authorizer::keep(OAuthTokens tokens) {
  store_->save(server_url_, tokens);
  std::lock_guard lock(mutex_);
  tokens_ = std::move(tokens);
}

// ---- HTTP ------------------------------------------------------------------------------------

asio::awaitable<async::HttpResponse, asio::any_io_executor> Authorizer::request(
    std::string method, std::string url, std::string body, async::HeaderList headers,
    std::string_view what, Flow& flow) {
  OAuthUrl target;
  try {
    target = parse_oauth_url(url, what);
    require_secure_url(target, what);
  } catch (const std::invalid_argument& e) {
    flow.refuse(e.what());
  }
  async::RequestOptions options;
  options.tls = settings_.tls;
  options.proxy = settings_.proxy;
  options.no_proxy = settings_.no_proxy;
  options.timeout_ms = settings_.timeout_ms;
  options.max_body_bytes = max_oauth_body_bytes;
  options.engine_executor = settings_.engine_executor;
  bool deadline_governs = false;
  if (flow.deadline != time_point::max()) {
    const auto left = flow.deadline - clock::now();
    if (left < std::chrono::milliseconds(1)) throw deadline_elapsed_error();
    const std::int64_t left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (options.timeout_ms <= 0 || left_ms <= options.timeout_ms) {
      options.timeout_ms = left_ms;
      deadline_governs = true;
    }
  }
  const std::string path = target.path.empty() ? "/" : target.path;
  const std::string request_target = target.has_query ? path + "?" + target.query : path;
  const auto executor = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  async::HttpResponse response;
  try {
    Bounds bounds{flow.deadline, flow.cancel, nullptr};
    response = co_await race_bounds<async::HttpResponse>(
        async::async_request(executor, method, target.host, target.effective_port(), request_target,
                             body, std::move(headers), target.scheme == "https", options),
        std::move(bounds), bounds_failure);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none ||
        (flow.cancel && flow.cancel->is_cancelled()))
      throw cancelled_error();
    try {
      std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
      if (deadline_governs && e.code() == std::error_code(ETIMEDOUT, std::system_category()))
        throw deadline_elapsed_error();
      throw transport_failure("MCP authorization request to " + shown_url(target) + " failed: ", e,
                              false);
    }
  }
  co_return response;
}

// ---- Discovery -------------------------------------------------------------------------------

asio::awaitable<AuthServerMetadata, asio::any_io_executor> Authorizer::server_metadata(
    std::string issuer, Flow& flow) {
  std::vector<std::string> urls;
  try {
    require_secure_url(parse_oauth_url(issuer, "authorization server issuer"),
                       "authorization server issuer");
    urls = auth_server_metadata_urls(issuer);
  } catch (const std::invalid_argument& e) {
    flow.refuse(e.what());
  }
  for (const std::string& url : urls) {
    async::HeaderList headers{{"Accept", "application/json"}};
    const async::HttpResponse response = co_await request(
        "GET", url, "", std::move(headers), "authorization server metadata URL", flow);
    if (response.status != 200) continue;
    AuthServerMetadata metadata = parse_auth_server_metadata(response.body);
    // RFC 8414 section 3.3: metadata for another issuer is an impostor's. Identical, as the
    // string it is: the issuer recorded here is what the redirect's iss is compared with.
    if (metadata.issuer != issuer)
      flow.refuse("MCP authorization server metadata names another issuer: authorization refused");
    co_return metadata;
  }
  flow.refuse("MCP authorization server metadata not found for " +
              escaped_for_message(issuer, 200));
}

asio::awaitable<Authorizer::Discovery, asio::any_io_executor> Authorizer::discover(
    std::string resource_metadata_url, Flow& flow) {
  // Finds out which authorization server to use and for which resource, in one of two ways:
  // through the server's protected resource metadata, or, when there is none, by taking the
  // server's own origin as the authorization server. Both ways then pass the same endpoint and
  // PKCE checks.
  std::optional<ResourceMetadata> resource;
  if (!resource_metadata_url.empty()) {
    async::HeaderList headers{{"Accept", "application/json"}};
    const async::HttpResponse response = co_await request(
        "GET", resource_metadata_url, "", std::move(headers), "resource metadata URL", flow);
    // A URL named by the challenge must answer with 200. There is no fallback to the well-known
    // locations or to the older revision here.
    if (response.status != 200)
      flow.refuse("MCP protected resource metadata request returned HTTP " +
                  std::to_string(response.status));
    resource = parse_resource_metadata(response.body);
  } else {
    for (const std::string& url : resource_metadata_urls(server_url_)) {
      async::HeaderList headers{{"Accept", "application/json"}};
      const async::HttpResponse response =
          co_await request("GET", url, "", std::move(headers), "resource metadata URL", flow);
      // Without a hint, a missing document is normal: the next location is tried, and if none
      // answers with 200, resource stays empty and selects the older scheme below.
      if (response.status != 200) continue;
      resource = parse_resource_metadata(response.body);
      break;
    }
  }

  Discovery discovery;
  // Keeps the hint, empty if there was none, so that run_flow can tell whether a cached discovery
  // answers a later challenge.
  discovery.resource_metadata_url = resource_metadata_url;
  if (resource) {
    // A token asked for another resource would be handed to this server.
    if (!resource_covers(resource->resource, server_url_))
      flow.refuse("MCP protected resource metadata names another resource (\"" +
                  escaped_for_message(resource->resource, 200) +
                  "\"), not this server: authorization refused");
    if (resource->authorization_servers.empty())
      flow.refuse("MCP protected resource metadata names no authorization server");
    // Only the first listed authorization server is used; if it fails, the others are not tried.
    discovery.server = co_await server_metadata(resource->authorization_servers.front(), flow);
    discovery.resource = resource->resource;
    discovery.scopes = resource->scopes_supported;
  } else {
    // A server of the 2025-03-26 revision: its origin is the authorization server, with
    // default endpoints when it publishes no metadata.
    const std::string origin = server_.origin();
    async::HeaderList headers{{"Accept", "application/json"}};
    const async::HttpResponse response =
        co_await request("GET", origin + "/.well-known/oauth-authorization-server", "",
                         std::move(headers), "authorization server metadata URL", flow);
    // Any status but 200 is taken to mean that no metadata is published, and the default endpoints
    // are filled in.
    if (response.status == 200) {
      discovery.server = parse_auth_server_metadata(response.body);
    } else {
      discovery.server.issuer = origin;
      discovery.server.authorization_endpoint = origin + "/authorize";
      discovery.server.token_endpoint = origin + "/token";
      discovery.server.registration_endpoint = origin + "/register";
      // That revision made PKCE with S256 mandatory.
      discovery.server.code_challenge_methods_supported = {"S256"};
    }
    // With no resource metadata to name it, the resource is the server's own URL in canonical
    // form.
    discovery.resource = server_.canonical();
  }

  const AuthServerMetadata& server = discovery.server;
  try {
    // These endpoints receive codes, secrets and refresh tokens, so they are checked here, before
    // discovery is cached or used.
    require_secure_url(parse_oauth_url(server.token_endpoint, "token endpoint"), "token endpoint");
    if (!server.registration_endpoint.empty())
      require_secure_url(parse_oauth_url(server.registration_endpoint, "registration endpoint"),
                         "registration endpoint");
    // The client credentials grant never opens the authorization endpoint, so metadata without one
    // is accepted for it.
    if (config_.grant == OAuthGrant::AuthorizationCode)
      require_secure_url(parse_oauth_url(server.authorization_endpoint, "authorization endpoint"),
                         "authorization endpoint");
  } catch (const std::invalid_argument& e) {
    flow.refuse(e.what());
  }
  if (config_.grant == OAuthGrant::AuthorizationCode &&
      !contains(server.code_challenge_methods_supported, "S256"))
    flow.refuse("MCP authorization server does not support PKCE with S256: authorization refused");
  co_return discovery;
}

// ---- Client identity -------------------------------------------------------------------------

std::string Authorizer::token_auth_method(const AuthServerMetadata& server) const {
  // An explicit setting is used as it stands, without looking at what the server lists. Only
  // Automatic goes on to the choice below.
  switch (config_.token_endpoint_auth) {
    case TokenEndpointAuth::ClientSecretBasic:
      return "client_secret_basic";
    case TokenEndpointAuth::ClientSecretPost:
      return "client_secret_post";
    case TokenEndpointAuth::None:
      return "none";
    case TokenEndpointAuth::PrivateKeyJwt:
      return "private_key_jwt";
    case TokenEndpointAuth::Automatic:
      break;
  }
  // A private key wins over a secret, and with neither the client is public.
  if (!config_.private_key_pem.empty()) return "private_key_jwt";
  if (config_.client_secret.empty()) return "none";
  // Basic is the default, also for an empty list. Post is chosen only if the server lists it and
  // does not list basic: {post} gives post, while {basic, post} gives basic.
  const auto& listed = server.token_endpoint_auth_methods_supported;
  if (!listed.empty() && !contains(listed, "client_secret_basic") &&
      contains(listed, "client_secret_post"))
    return "client_secret_post";
  return "client_secret_basic";
}

std::optional<Authorizer::Identity> Authorizer::known_identity(const Discovery& discovery) const {
  const AuthServerMetadata& server = discovery.server;
  if (!config_.client_id.empty())
    return Identity{config_.client_id, config_.client_secret, token_auth_method(server), ""};
  {
    // An identity this very authorization server gave us before; never another's.
    std::lock_guard lock(mutex_);
    if (const auto found = clients_.find(server.issuer); found != clients_.end())
      return found->second;
  }
  if (config_.grant == OAuthGrant::AuthorizationCode && !config_.client_metadata_url.empty() &&
      server.client_id_metadata_document_supported)
    return Identity{config_.client_metadata_url, "",
                    config_.private_key_pem.empty() ? "none" : "private_key_jwt", ""};
  return std::nullopt;
}

asio::awaitable<Authorizer::Identity, asio::any_io_executor> Authorizer::register_client(
    const Discovery& discovery, std::string redirect_uri, Flow& flow) {
  const AuthServerMetadata& server = discovery.server;
  const bool code = config_.grant == OAuthGrant::AuthorizationCode;
  if (server.registration_endpoint.empty())
    flow.refuse(
        "MCP authorization server offers no client registration: configure an OAuth client id");

  // OpenID servers read a missing application_type as "web", which refuses loopback redirect
  // URIs; a loopback redirect is a native application's. A machine client says "web", as the
  // default would.
  bool native = false;
  if (code) {
    try {
      const OAuthUrl url = parse_oauth_url(redirect_uri, "OAuth redirect URI");
      native = url.scheme == "http" && is_loopback_host(url.host);
    } catch (const std::invalid_argument&) {
    }
  }
  const auto register_as = [&](bool as_native) {
    json metadata = {{"client_name", config_.client_name},
                     {"application_type", as_native ? "native" : "web"}};
    if (config_.dpop) metadata["dpop_bound_access_tokens"] = true;
    if (code) {
      metadata["redirect_uris"] = json::array({redirect_uri});
      metadata["grant_types"] = json::array({"authorization_code", "refresh_token"});
      metadata["response_types"] = json::array({"code"});
      metadata["token_endpoint_auth_method"] = "none";
    } else {
      metadata["grant_types"] = json::array({"client_credentials"});
      metadata["token_endpoint_auth_method"] = "client_secret_basic";
    }
    async::HeaderList headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    return request("POST", server.registration_endpoint, metadata.dump(), std::move(headers),
                   "registration endpoint", flow);
  };
  async::HttpResponse response = co_await register_as(native);
  OAuthErrorBody error;
  const auto refused_redirect = [&] {
    if (response.status == 201 || response.status == 200) return false;
    error = parse_oauth_error(response.body);
    return code && error.error == "invalid_redirect_uri";
  };
  // A server may hold its own view of which application type a redirect URI belongs to: the
  // other type once, as OpenID's registration rules allow.
  if (refused_redirect()) response = co_await register_as(!native);
  if (refused_redirect())
    flow.refuse("MCP client registration was refused for its redirect URI (" + error.error +
                (error.description.empty() ? "" : ": " + error.description) +
                "): the authorization server accepts " + escaped_for_message(redirect_uri, 200) +
                " for neither a native nor a web application");
  if (response.status != 201 && response.status != 200)
    flow.refuse("MCP client registration returned HTTP " + std::to_string(response.status) +
                (error.error.empty() ? "" : " (" + error.error + ")"));
  const ClientRegistration registered = parse_client_registration(response.body);
  std::string method = registered.token_endpoint_auth_method;
  if (method.empty()) method = registered.client_secret.empty() ? "none" : "client_secret_basic";
  Identity client{registered.client_id, registered.client_secret, method,
                  code ? std::move(redirect_uri) : std::string()};
  std::lock_guard lock(mutex_);
  clients_[server.issuer] = client;
  co_return client;
}

// ---- Grants ----------------------------------------------------------------------------------

asio::awaitable<OAuthTokens, asio::any_io_executor> Authorizer::token_request(
    const Discovery& discovery, const Identity& client,
    std::vector<std::pair<std::string, std::string>> params, std::string requested_scope,
    std::string previous_refresh_token, Flow& flow) {
  const AuthServerMetadata& server = discovery.server;
  const std::string key = config_.dpop ? dpop_key() : std::string();
  async::HttpResponse response;
  std::int64_t issued = 0;
  // A DPoP server may ask for its nonce first (RFC 9449 8): once, with a fresh proof and
  // assertion, since both are single-use.
  for (int round = 0; round < 2; ++round) {
    async::HeaderList headers = token_request_headers(client, flow);
    std::vector<std::pair<std::string, std::string>> form = params;
    add_client_authentication(server, client, form, flow);
    if (!key.empty())
      headers.emplace_back(
          "DPoP", proof(key, "POST", server.token_endpoint, "", Nonce::AuthorizationServer, flow));
    issued = unix_now();
    response = co_await request("POST", server.token_endpoint, form_encode(form),
                                std::move(headers), "token endpoint", flow);
    const bool new_nonce = keep_nonce(Nonce::AuthorizationServer, response);
    if (response.status == 200 || key.empty() || round > 0 || !new_nonce ||
        parse_oauth_error(response.body).error != "use_dpop_nonce")
      break;
  }
  if (response.status != 200) {
    const OAuthErrorBody error = parse_oauth_error(response.body);
    flow.refuse("MCP token request returned HTTP " + std::to_string(response.status) +
                (error.error.empty() ? "" : " (" + error.error + ")"));
  }
  TokenResponse answer = parse_token_response(response.body, !key.empty());
  OAuthTokens tokens;
  tokens.access_token = std::move(answer.access_token);
  // A server without DPoP answers a proof with a plain bearer token (RFC 9449 5).
  tokens.token_type = answer.token_type;
  if (!key.empty()) tokens.dpop_key_pem = key;
  // A refresh that returns no new refresh token leaves the old one valid (RFC 6749 6).
  tokens.refresh_token =
      answer.refresh_token.empty() ? std::move(previous_refresh_token) : answer.refresh_token;
  tokens.scope = answer.scope.empty() ? std::move(requested_scope) : answer.scope;
  tokens.expires_at = answer.expires_in ? issued + *answer.expires_in : 0;
  tokens.issuer = server.issuer;
  tokens.client_id = client.client_id;
  tokens.client_secret = client.client_secret;
  tokens.token_endpoint_auth_method = client.method;
  tokens.redirect_uri = client.redirect_uri;
  co_return tokens;
}

async::HeaderList Authorizer::token_request_headers(const Identity& client, Flow& flow) const {
  async::HeaderList headers{{"Content-Type", "application/x-www-form-urlencoded"},
                            {"Accept", "application/json"}};
  if (client.method == "client_secret_basic") {
    // RFC 6749 section 2.3.1: both parts form-encoded before base64.
    headers.emplace_back("Authorization",
                         "Basic " + base64_encode(form_encode(client.client_id) + ":" +
                                                  form_encode(client.client_secret)));
  } else if (client.method != "client_secret_post" && client.method != "private_key_jwt" &&
             client.method != "none") {
    flow.refuse("MCP OAuth client uses an unsupported token endpoint auth method \"" +
                escaped_for_message(client.method, 64) + "\"");
  }
  return headers;
}

void Authorizer::add_client_authentication(const AuthServerMetadata& server, const Identity& client,
                                           std::vector<std::pair<std::string, std::string>>& params,
                                           Flow& flow) const {
  if (client.method == "client_secret_post") {
    params.emplace_back("client_id", client.client_id);
    params.emplace_back("client_secret", client.client_secret);
  } else if (client.method == "private_key_jwt") {
    if (config_.private_key_pem.empty())
      flow.refuse("MCP OAuth private_key_jwt needs a private key in the configuration");
    std::string assertion;
    try {
      // RFC 7523 3 as RFC 8414 servers read it: the audience is the authorization server,
      // named by its issuer, not the URL this request happens to go to.
      assertion = es256_client_assertion(config_.private_key_pem, config_.private_key_id,
                                         client.client_id, server.issuer, unix_now());
    } catch (const std::exception& e) {
      flow.refuse(e.what());
    }
    params.emplace_back("client_id", client.client_id);
    params.emplace_back("client_assertion_type",
                        "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
    params.emplace_back("client_assertion", std::move(assertion));
  } else if (client.method == "none" && !client.client_id.empty()) {
    params.emplace_back("client_id", client.client_id);
  }
}

std::string Authorizer::workload_assertion(Flow& flow) const {
  std::string assertion = config_.assertion();
  flow.check_bounds();
  // A compact JWS: three base64url parts. Anything else would only be refused by the server,
  // or worse, read as something else.
  std::size_t dots = 0;
  bool well_formed = !assertion.empty() && assertion.size() <= max_oauth_assertion_bytes;
  for (const char c : assertion) {
    if (c == '.') {
      ++dots;
      continue;
    }
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '_') well_formed = false;
  }
  if (!well_formed || dots != 2) flow.refuse("MCP JWT bearer assertion is not a compact JWT");
  return assertion;
}

// ---- DPoP ------------------------------------------------------------------------------------

std::string Authorizer::dpop_key() {
  {
    std::lock_guard lock(mutex_);
    if (!dpop_key_.empty()) return dpop_key_;
  }
  std::string made = make_p256_key_pem();
  std::lock_guard lock(mutex_);
  if (dpop_key_.empty()) dpop_key_ = std::move(made);
  return dpop_key_;
}

std::string Authorizer::proof(const std::string& key, std::string_view method, std::string_view url,
                              std::string_view access_token, Nonce which, Flow& flow) const {
  std::string nonce;
  {
    std::lock_guard lock(mutex_);
    nonce = which == Nonce::AuthorizationServer ? server_nonce_ : resource_nonce_;
  }
  try {
    const OAuthUrl target = parse_oauth_url(url, "URL");
    // RFC 9449 4.2: htu is the target without query and fragment.
    return dpop_proof(key, method, target.origin() + (target.path.empty() ? "/" : target.path),
                      unix_now(), access_token, nonce);
  } catch (const std::invalid_argument& e) {
    flow.refuse(e.what());
  }
}

bool Authorizer::keep_nonce(Nonce which, const async::HttpResponse& response) {
  return keep_nonce(which, std::string(response.get_header("dpop-nonce")));
}

bool Authorizer::keep_nonce(Nonce which, std::string nonce) {
  // RFC 9449 8.1: 1*NQCHAR; anything else, or an unbounded value, is not kept.
  if (nonce.empty() || nonce.size() > max_dpop_nonce_bytes) return false;
  for (const char c : nonce)
    if (c < 0x21 || c > 0x7e || c == '"' || c == '\\') return false;
  std::lock_guard lock(mutex_);
  std::string& kept = which == Nonce::AuthorizationServer ? server_nonce_ : resource_nonce_;
  if (kept == nonce) return false;
  kept = std::move(nonce);
  return true;
}

asio::awaitable<OAuthTokens, asio::any_io_executor> Authorizer::authorization_code(
    const Discovery& discovery, const Identity& client, std::vector<std::string> scopes,
    std::string redirect_uri, Flow& flow) {
  const AuthServerMetadata& server = discovery.server;
  // A refresh token is asked for only where the server lists the scope that grants it.
  if (contains(server.scopes_supported, "offline_access") && !contains(scopes, "offline_access"))
    scopes.emplace_back("offline_access");
  const std::string scope = join_scopes(scopes);
  const PkcePair pkce = make_pkce();
  const std::string state = random_token(32);
  std::vector<std::pair<std::string, std::string>> query{
      {"response_type", "code"},         {"client_id", client.client_id},
      {"redirect_uri", redirect_uri},    {"code_challenge", pkce.challenge},
      {"code_challenge_method", "S256"}, {"state", state},
      {"resource", discovery.resource}};
  if (!scope.empty()) query.emplace_back("scope", scope);
  const OAuthUrl endpoint =
      parse_oauth_url(server.authorization_endpoint, "authorization endpoint");
  const std::string url =
      server.authorization_endpoint.substr(0, server.authorization_endpoint.find('#')) +
      (endpoint.has_query ? "&" : "?") + form_encode(query);

  const std::string received = config_.authorize(url);
  flow.check_bounds();

  OAuthUrl redirect;
  std::vector<std::pair<std::string, std::string>> params;
  try {
    redirect = parse_oauth_url(received, "authorization redirect");
    params = parse_query(redirect.query);
  } catch (const std::invalid_argument&) {
    flow.refuse("MCP authorization redirect is not a valid URL");
  }
  const OAuthUrl expected = parse_oauth_url(redirect_uri, "OAuth redirect URI");
  if (!same_origin(redirect, expected) || redirect.path != expected.path)
    flow.refuse("MCP authorization redirect does not go to the configured redirect URI");
  const auto value = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [key, v] : params)
      if (key == name) return v;
    return std::nullopt;
  };
  // A redirect without our state may be an attacker's code, injected for our session.
  if (value("state") != state)
    flow.refuse(
        "MCP authorization redirect carries a wrong or missing state: authorization "
        "refused");
  // RFC 9207: a response from another authorization server than the one asked (mix-up). The
  // issuer is compared as the string it is, with no normalisation, and before anything else of
  // the response (an error included) is acted on or shown.
  const auto iss = value("iss");
  if ((iss && *iss != server.issuer) ||
      (!iss && server.authorization_response_iss_parameter_supported))
    flow.refuse("MCP authorization redirect comes from another issuer: authorization refused");
  if (const auto error = value("error"))
    flow.refuse("MCP authorization was refused by the authorization server (" +
                escaped_for_message(*error, 64) + ")");
  const auto code = value("code");
  if (!code || code->empty()) flow.refuse("MCP authorization redirect carries no code");

  std::vector<std::pair<std::string, std::string>> form{{"grant_type", "authorization_code"},
                                                        {"code", *code},
                                                        {"redirect_uri", redirect_uri},
                                                        {"code_verifier", pkce.verifier},
                                                        {"resource", discovery.resource}};
  co_return co_await token_request(discovery, client, std::move(form), scope, "", flow);
}

// A new access token without a person: the refresh token, or another client credentials
// grant. False when there is no way or the server refused; bounds still throw. A workload's
// new grant is left to the flow, which makes exactly one.
asio::awaitable<bool, asio::any_io_executor> Authorizer::renew(Flow& flow) {
  std::optional<OAuthTokens> held = tokens();
  if (!held) co_return false;
  const bool machine = config_.grant == OAuthGrant::ClientCredentials;
  if (held->refresh_token.empty() && !machine) co_return false;
  try {
    std::optional<Discovery> discovery;
    {
      std::lock_guard lock(mutex_);
      discovery = discovery_;
    }
    // The resource has moved to another authorization server: what the old one issued is no
    // use there, and its client identity must not be shown to the new one.
    if (discovery && discovery->server.issuer != held->issuer) co_return false;
    if (!discovery) {
      // Tokens from the store: their issuer's metadata is enough for a refresh.
      Discovery found;
      found.server = co_await server_metadata(held->issuer, flow);
      found.resource = server_.canonical();
      discovery = std::move(found);
    }
    Identity client{held->client_id, held->client_secret, held->token_endpoint_auth_method,
                    held->redirect_uri};
    if (client.client_id.empty()) {
      if (std::optional<Identity> known = known_identity(*discovery))
        client = std::move(*known);
      else if (machine)
        client = co_await register_client(*discovery, "", flow);
      else if (config_.grant == OAuthGrant::JwtBearer)
        client = Identity{"", "", "none", ""};  // the assertion was its identity
      else
        co_return false;
    }
    std::vector<std::pair<std::string, std::string>> form;
    if (!held->refresh_token.empty()) {
      form = {{"grant_type", "refresh_token"},
              {"refresh_token", held->refresh_token},
              {"resource", discovery->resource}};
    } else {
      form = {{"grant_type", "client_credentials"}, {"resource", discovery->resource}};
      if (!held->scope.empty()) form.emplace_back("scope", held->scope);
    }
    OAuthTokens renewed = co_await token_request(*discovery, client, std::move(form), held->scope,
                                                 held->refresh_token, flow);
    keep(std::move(renewed));
    std::lock_guard lock(mutex_);
    if (!discovery_) discovery_ = std::move(discovery);
    co_return true;
  } catch (const MCPTransportError& e) {
    if (e.failure() == MCPFailure::Timeout || e.failure() == MCPFailure::Cancelled) throw;
  }
  co_return false;
}

// ---- The two calls ---------------------------------------------------------------------------

asio::awaitable<std::optional<OAuthTokens>, asio::any_io_executor> Authorizer::current_tokens(
    time_point deadline, std::shared_ptr<graph::CancelToken> cancel) {
  ensure_loaded();
  {
    std::lock_guard lock(mutex_);
    if (fresh_uses_ > 0 && tokens_) {
      --fresh_uses_;
      co_return tokens_;
    }
  }
  std::optional<OAuthTokens> held = tokens();
  if (!held) co_return std::nullopt;
  const std::int64_t now = unix_now();
  if (held->expires_at != 0 && now + config_.refresh_margin_seconds >= held->expires_at) {
    Flow flow{deadline, std::move(cancel), 401};
    if (co_await renew(flow)) co_return tokens();
    // Past its expiry and not renewable: the server is the judge. Sent without it, the request
    // would only meet the same 401 and a new login, one per request for a token issued with a
    // lifetime of 0. Its expiry counts as unknown from now on, so renewal is not tried on every
    // request; a 401 to it leads to a grant as for any refused token.
    std::lock_guard lock(mutex_);
    if (tokens_ && tokens_->access_token == held->access_token && now >= tokens_->expires_at)
      tokens_->expires_at = 0;
    if (tokens_) held = tokens_;
  }
  co_return held;
}

asio::awaitable<std::optional<std::string>, asio::any_io_executor> Authorizer::authorization_header(
    time_point deadline, std::shared_ptr<graph::CancelToken> cancel) {
  const std::optional<OAuthTokens> held = co_await current_tokens(deadline, std::move(cancel));
  if (!held) co_return std::nullopt;
  co_return held->token_type + " " + held->access_token;
}

asio::awaitable<async::HeaderList, asio::any_io_executor> Authorizer::authorization_headers(
    std::string method, std::string url, time_point deadline,
    std::shared_ptr<graph::CancelToken> cancel) {
  Flow flow{deadline, cancel, 401};
  const std::optional<OAuthTokens> held = co_await current_tokens(deadline, std::move(cancel));
  async::HeaderList headers;
  if (!held) co_return headers;
  headers.emplace_back("Authorization", held->token_type + " " + held->access_token);
  // A bound token goes with a proof for this very request (RFC 9449 7.1).
  if (held->token_type == "DPoP")
    headers.emplace_back("DPoP", proof(held->dpop_key_pem, method, url, held->access_token,
                                       Nonce::ResourceServer, flow));
  co_return headers;
}

asio::awaitable<bool, asio::any_io_executor> Authorizer::wait_for_running_flow(Flow& flow) {
  const auto executor = co_await asio::this_coro::executor;
  // Serves as a wake-up signal, not as a clock: it never expires by itself, and moving its expiry
  // to the minimum is what releases the waiter.
  auto timer = std::make_shared<asio::steady_timer>(executor, time_point::max());
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock that handle_challenge takes to finish a flow, so no wake-up is lost:
    // either the flow is already over and there is nothing to wait for, or the entry below is
    // registered before the flow looks for waiters.
    if (!flow_running_) co_return false;
    ticket = ++last_waiter_;
    // Posted to the waiter's own executor, where the timer lives; an expiry in the past also
    // ends a wait that has not begun yet. The waiter takes its entry out before it returns, so
    // nothing is posted to an executor that may be gone.
    std::weak_ptr<asio::steady_timer> weak = timer;
    flow_waiters_.emplace(ticket, [executor, weak] {
      asio::post(executor, [weak] {
        if (const auto t = weak.lock()) t->expires_at(time_point::min());
      });
    });
  }
  const auto wait =
      [](std::shared_ptr<asio::steady_timer> t) -> asio::awaitable<bool, asio::any_io_executor> {
    // Changing the expiry aborts a pending async_wait, so the wait's own error says nothing; the
    // loop looks at the expiry instead. If the wake-up came before the first wait, the loop body
    // never runs.
    while (t->expiry() != time_point::min()) {
      std::error_code ignored;
      co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      // Without this exit, a cancelled wait would start over, since the expiry has not changed.
      if (state.cancelled() != asio::cancellation_type::none) break;
    }
    co_return true;
  };
  std::exception_ptr failure;
  try {
    Bounds bounds{flow.deadline, flow.cancel, nullptr};
    co_await race_bounds<bool>(wait(timer), std::move(bounds), bounds_failure);
  } catch (...) {
    // Held back so that the entry below is removed on the failure path too.
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    // Does nothing if the finished flow has already cleared the map; after a timeout or
    // cancellation it takes out the entry that would otherwise be woken later.
    flow_waiters_.erase(ticket);
  }
  if (failure) std::rethrow_exception(failure);
  co_return true;
}

asio::awaitable<void, asio::any_io_executor> Authorizer::handle_challenge(
    int status, std::string www_authenticate, time_point deadline,
    std::shared_ptr<graph::CancelToken> cancel, int attempt, std::string dpop_nonce) {
  Flow flow{deadline, std::move(cancel), status};
  if (status != 401 && status != 403)
    flow.refuse("MCP authorization cannot answer HTTP " + std::to_string(status));
  if (attempt > max_attempts)
    flow.refuse("MCP server refused access (HTTP " + std::to_string(status) + ") after " +
                std::to_string(max_attempts) + " authorization attempts");
  flow.check_bounds();
  ensure_loaded();
  // RFC 9449 9: the MCP server wants a nonce of its own in the proof; the request goes again
  // with it. The same nonce twice is no answer.
  if (status == 401 && !dpop_nonce.empty()) {
    const std::optional<BearerChallenge> dpop = bearer_challenge(www_authenticate, "dpop");
    if (dpop && dpop->error == "use_dpop_nonce" &&
        keep_nonce(Nonce::ResourceServer, std::move(dpop_nonce)))
      co_return;
  }
  // This call already went again with what the last flow fetched, and the server refused that.
  const bool refused_again = status == 401 && attempt > 1;
  bool wait = false;
  bool refused_grant = false;
  Answer previous = Answer::None;
  {
    std::lock_guard lock(mutex_);
    previous = last_answer_;
    wait = flow_running_;
    refused_grant = !wait && refused_again && previous == Answer::Granted;
    if (!refused_grant) flow_running_ = true;
  }
  if (refused_grant)
    flow.refuse(
        "MCP authorization server issued a token that the MCP server does not accept (HTTP 401)");
  // Another call's flow is under way: its tokens serve this request too, and the attempt
  // count bounds the case where they do not.
  if (wait) {
    co_await wait_for_running_flow(flow);
    co_return;
  }
  std::exception_ptr failure;
  Answer answer = Answer::None;
  try {
    // A refreshed token the server refused calls for a new grant, not another refresh.
    const bool may_refresh = !(refused_again && previous == Answer::Refreshed);
    answer = co_await run_flow(status, std::move(www_authenticate), may_refresh, flow);
  } catch (const MCPTransportError& e) {
    failure = status == 401 ? std::make_exception_ptr(login_failure(e)) : std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  {
    // Woken under the lock: a waiter still registered is still waiting on its executor.
    std::lock_guard lock(mutex_);
    flow_running_ = false;
    if (!failure) {
      last_answer_ = answer;
      fresh_uses_ = 1 + flow_waiters_.size();
    }
    for (auto& [ticket, wake] : flow_waiters_) wake();
    flow_waiters_.clear();
  }
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<Authorizer::Answer, asio::any_io_executor> Authorizer::run_flow(
    int status, std::string www_authenticate, bool may_refresh, Flow& flow) {
  // A bound token's server answers with a DPoP challenge; its hints count as a Bearer one's.
  std::optional<BearerChallenge> bearer;
  if (config_.dpop) bearer = bearer_challenge(www_authenticate, "dpop");
  if (!bearer) bearer = bearer_challenge(www_authenticate);
  const std::string hint = bearer ? bearer->resource_metadata : "";
  if (status == 403 && (!bearer || bearer->error != "insufficient_scope"))
    flow.refuse("MCP server refused access (HTTP 403) without asking for more scope");
  // A refresh token may carry us through an expired access token without a person.
  if (status == 401 && may_refresh && co_await renew(flow)) co_return Answer::Refreshed;

  // Found again for every grant: the resource may have moved to another authorization server.
  std::optional<Discovery> discovery = co_await discover(hint, flow);
  {
    std::lock_guard lock(mutex_);
    discovery_ = discovery;
  }
  std::vector<std::string> challenged =
      bearer ? split_scopes(bearer->scope) : std::vector<std::string>();
  if (challenged.empty() && status == 401) challenged = discovery->scopes;
  if (challenged.empty() && status == 401) challenged = config_.scopes;
  // Step-up keeps what was asked for and held before: the union of those and the new ones
  // (a server may name only the scope one operation lacks).
  std::vector<std::string> scopes;
  {
    std::lock_guard lock(mutex_);
    scopes = requested_scopes_;
    if (tokens_)
      for (std::string& scope : split_scopes(tokens_->scope))
        if (!contains(scopes, scope)) scopes.push_back(std::move(scope));
  }
  for (std::string& scope : challenged)
    if (!contains(scopes, scope)) scopes.push_back(std::move(scope));
  // offline_access is the authorization server's business, not the resource's.
  scopes.erase(std::remove(scopes.begin(), scopes.end(), "offline_access"), scopes.end());
  {
    std::lock_guard lock(mutex_);
    requested_scopes_ = scopes;
  }

  if (!config_.client_id.empty()) {
    // A configured client belongs to one authorization server; when the resource names another,
    // say so rather than show its credentials there.
    std::lock_guard lock(mutex_);
    for (const auto& [issuer, known] : clients_)
      if (known.client_id == config_.client_id && issuer != discovery->server.issuer)
        flow.refuse(
            "MCP protected resource names another authorization server than the one the "
            "configured OAuth client was used with: authorization refused");
  }
  std::optional<Identity> client = known_identity(*discovery);
  OAuthTokens tokens;
  if (config_.grant == OAuthGrant::JwtBearer) {
    // The assertion is the grant and, without a configured client, the client's identity too:
    // nothing registers, and a refused grant is the answer (no other grant is tried).
    if (!client) client = Identity{"", "", "none", ""};
    const std::string scope = join_scopes(scopes);
    std::vector<std::pair<std::string, std::string>> form{
        {"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
        {"assertion", workload_assertion(flow)},
        {"resource", discovery->resource}};
    if (!scope.empty()) form.emplace_back("scope", scope);
    tokens = co_await token_request(*discovery, *client, std::move(form), scope, "", flow);
  } else if (config_.grant == OAuthGrant::ClientCredentials) {
    if (!client) client = co_await register_client(*discovery, "", flow);
    const std::string scope = join_scopes(scopes);
    std::vector<std::pair<std::string, std::string>> form{{"grant_type", "client_credentials"},
                                                          {"resource", discovery->resource}};
    if (!scope.empty()) form.emplace_back("scope", scope);
    tokens = co_await token_request(*discovery, *client, std::move(form), scope, "", flow);
  } else {
    // The login's redirect is open from before the registration that names it until the
    // login ends, and no longer.
    struct CloseRedirect {
      const std::function<void()>& close;
      bool open = false;
      ~CloseRedirect() {
        if (!open || !close) return;
        try {
          close();
        } catch (...) {
        }
      }
    } closer{config_.close_redirect};
    std::string redirect_uri = config_.redirect_uri;
    if (config_.open_redirect) {
      closer.open = true;
      redirect_uri = config_.open_redirect(client ? client->redirect_uri : std::string());
      flow.check_bounds();
      try {
        require_secure_url(parse_oauth_url(redirect_uri, "OAuth redirect URI"),
                           "OAuth redirect URI");
      } catch (const std::invalid_argument& e) {
        flow.refuse(e.what());
      }
      // The registered port was taken (by any local process, say): the authorization server
      // would refuse a redirect URI its client was not registered with, so register again.
      if (client && config_.client_id.empty() && !client->redirect_uri.empty() &&
          client->redirect_uri != redirect_uri)
        client.reset();
    }
    if (!client) client = co_await register_client(*discovery, redirect_uri, flow);
    tokens = co_await authorization_code(*discovery, *client, std::move(scopes),
                                         std::move(redirect_uri), flow);
  }
  {
    std::lock_guard lock(mutex_);
    clients_[discovery->server.issuer] = *client;
  }
  keep(std::move(tokens));
  co_return Answer::Granted;
}

// ---- Blocking forms --------------------------------------------------------------------------

std::optional<std::string> Authorizer::authorization_header_sync(
    time_point deadline, std::shared_ptr<graph::CancelToken> cancel) {
  // Read before cancel is moved into the coroutine. A moved-from shared_ptr is null, and run_sync
  // would then take its path without a token.
  graph::CancelToken* token = cancel.get();
  return async::run_sync(authorization_header(deadline, std::move(cancel)), token);
}

void Authorizer::handle_challenge_sync(int status, std::string www_authenticate,
                                       time_point deadline,
                                       std::shared_ptr<graph::CancelToken> cancel, int attempt,
                                       std::string dpop_nonce) {
  graph::CancelToken* token = cancel.get();
  auto body = [](Authorizer* self, int s, std::string header, time_point d,
                 std::shared_ptr<graph::CancelToken> c, int a,
                 std::string n) -> asio::awaitable<bool, asio::any_io_executor> {
    co_await self->handle_challenge(s, std::move(header), d, std::move(c), a, std::move(n));
    co_return true;
  };
  async::run_sync(body(this, status, std::move(www_authenticate), deadline, std::move(cancel),
                       attempt, std::move(dpop_nonce)),
                  token);
}

}  // namespace orvane::mcp::detail
