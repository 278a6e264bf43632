// The OAuth flows against an exact-bytes loopback server, for what a hostile or broken server may
// send.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/json.hpp"
#include "interfaces/mcp_types.hpp"
#include "mcp/auth/authorizer.hpp"
#include "mcp/auth/oauth_url.hpp"
#include "mcp/auth/pkce.hpp"
#include "mcp/client.hpp"
#include "mcp/http/connection_config.hpp"
#include "tests/mcp/auth/authorizer_fixtures.hpp"
#include "tests/mcp/http/hostile_server.hpp"
#include "tests/support/session_layout.hpp"
#include "tests/transport/wire_server.hpp"

namespace orvane::test {
namespace {

// ---- A scripted server for everything that must be refused --------------------------------------

// Resource server at /mcp and authorization server with issuer /as on one loopback port. Each
// response can be replaced per path through `override`.
class FakeAuthServer {
 public:
  struct Request {
    std::string method, path, head, body;
    std::string target;  // as sent: origin form, or absolute form when it came through a proxy
    std::string header(const std::string& name) const {
      const auto at = head.find("\r\n" + name + ": ");
      if (at == std::string::npos) return {};
      const auto start = at + name.size() + 4;
      return head.substr(start, head.find("\r\n", start) - start);
    }
  };
  // Returns the reply bytes for a request, or "" for the default.
  using Override = std::function<std::string(const Request&, FakeAuthServer&)>;

  explicit FakeAuthServer(Override override = nullptr)
      : override_(std::move(override)),
        wire_([this](vesk::transport::test::WireServer::Connection& c) {
          for (;;) {
            const std::string raw = c.read_request();
            if (raw.empty() || !c.send(answer(parse(raw)))) return;
          }
        }) {}

  std::string url(const std::string& path = "/mcp") const { return wire_.url(path); }
  std::string issuer() const { return wire_.url("/as"); }

  std::vector<Request> requests() const {
    std::vector<Request> out;
    for (const std::string& raw : wire_.requests()) out.push_back(parse(raw));
    return out;
  }
  int count(const std::string& path) const {
    int n = 0;
    for (const Request& r : requests()) n += r.path == path;
    return n;
  }

  json resource_metadata() const {
    return {{"resource", url()},
            {"authorization_servers", json::array({issuer()})},
            {"scopes_supported", json::array({"read"})}};
  }
  json server_metadata() const {
    return {{"issuer", issuer()},
            {"authorization_endpoint", url("/as/authorize")},
            {"token_endpoint", url("/as/token")},
            {"registration_endpoint", url("/as/register")},
            {"code_challenge_methods_supported", json::array({"S256"})},
            {"scopes_supported", json::array({"read", "offline_access"})}};
  }
  static std::string json_reply(int status, const json& body, const std::string& extra = "") {
    return http_reply(status, "application/json", body.dump(), extra);
  }
  std::string challenge(int status, const std::string& params) const {
    return http_reply(status, "application/json", "{}", "WWW-Authenticate: " + params + "\r\n");
  }

 private:
  static Request parse(const std::string& raw) {
    Request r;
    const auto end = raw.find("\r\n\r\n");
    r.head = raw.substr(0, end + 2);
    r.body = raw.substr(end + 4);
    r.method = raw.substr(0, raw.find(' '));
    const auto start = raw.find(' ') + 1;
    r.target = raw.substr(start, raw.find(' ', start) - start);
    r.path = r.target.substr(0, r.target.find('?'));
    if (r.path.starts_with("http://")) r.path = r.path.substr(r.path.find('/', 7));
    return r;
  }

  std::string answer(const Request& r) {
    if (override_) {
      std::string bytes = override_(r, *this);
      if (!bytes.empty()) return bytes;
    }
    if (r.path == "/mcp") {
      if (r.header("Authorization") == "Bearer good-token")
        return json_reply(200, {{"jsonrpc", "2.0"}, {"id", 1}, {"result", json::object()}});
      return challenge(401, "Bearer resource_metadata=\"" +
                                url("/.well-known/oauth-protected-resource/mcp") + "\"");
    }
    if (r.path == "/.well-known/oauth-protected-resource/mcp")
      return json_reply(200, resource_metadata());
    if (r.path == "/.well-known/oauth-authorization-server/as")
      return json_reply(200, server_metadata());
    if (r.path == "/as/register") return json_reply(201, {{"client_id", "dyn-client"}});
    if (r.path == "/as/token")
      return json_reply(200, {{"access_token", "good-token"},
                              {"token_type", "Bearer"},
                              {"expires_in", 3600},
                              {"refresh_token", "refresh-secret"}});
    return http_reply(404, "text/plain", "no");
  }

  Override override_;
  vesk::transport::test::WireServer wire_;
};

// The person: approves at once, echoing the state unless told otherwise.
std::string approve_redirect(const std::string& authorization_url,
                             const std::string& state_override, const std::string& extra = "") {
  std::string state;
  for (const auto& [name, value] :
       mcp::detail::parse_query(mcp::detail::parse_oauth_url(authorization_url, "URL").query))
    if (name == "state") state = value;
  return std::string(redirect_uri) +
         "?code=secret-code&state=" + (state_override.empty() ? state : state_override) + extra;
}

struct RefusalCase {
  const char* name;
  FakeAuthServer::Override override;
  std::string state;  // the state the person hands back; "" for the right one
  std::string redirect_extra;
  const char* error;  // a part of the error's text
  MCPFailure failure;
  // Paths that must never have been requested.
  std::vector<std::string> never;
};

std::string metadata_with(const FakeAuthServer& s, const char* key, const json& value) {
  json m = s.server_metadata();
  if (value.is_null())
    m.erase(key);
  else
    m[key] = value;
  return FakeAuthServer::json_reply(200, m);
}

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class AuthorizerRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AuthorizerRefusals, FailWithAClearErrorAndNoSecret) {
  const RefusalCase& c = GetParam();
  FakeAuthServer server(c.override);
  Browser http;
  OAuthConfig config;
  config.enabled = true;
  config.redirect_uri = redirect_uri;
  config.authorize = [&](const std::string& url) {
    return approve_redirect(url, c.state, c.redirect_extra);
  };
  Authorizer authorizer(server.url(), config, {});
  try {
    call_mcp(authorizer, http, server.url(), clock::now() + std::chrono::seconds(10));
    ADD_FAILURE() << "no error";
  } catch (const MCPTransportError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_EQ(e.failure(), c.failure) << text;
    for (const char* secret : {"good-token", "secret-code", "refresh-secret", "bad-token"})
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  for (const std::string& path : c.never) EXPECT_EQ(server.count(path), 0) << path;
}

using R = FakeAuthServer::Request;
using S = FakeAuthServer;

INSTANTIATE_TEST_SUITE_P(
    Hostile, AuthorizerRefusals,
    ::testing::Values(
        RefusalCase{"ResourceOfAnotherServer",
                    [](const R& r, S& s) -> std::string {
                      if (r.path != "/.well-known/oauth-protected-resource/mcp") return "";
                      json m = s.resource_metadata();
                      m["resource"] = "http://127.0.0.1:1/mcp";
                      return S::json_reply(200, m);
                    },
                    "",
                    "",
                    "names another resource",
                    MCPFailure::HttpStatus,
                    {"/.well-known/oauth-authorization-server/as", "/as/register", "/as/token"}},
        RefusalCase{"NoPkceS256",
                    [](const R& r, S& s) -> std::string {
                      if (r.path != "/.well-known/oauth-authorization-server/as") return "";
                      return metadata_with(s, "code_challenge_methods_supported", json());
                    },
                    "",
                    "",
                    "does not support PKCE with S256",
                    MCPFailure::HttpStatus,
                    {"/as/register", "/as/token"}},
        RefusalCase{"MetadataOfAnotherIssuer",
                    [](const R& r, S& s) -> std::string {
                      if (r.path != "/.well-known/oauth-authorization-server/as") return "";
                      return metadata_with(s, "issuer", "http://127.0.0.1:1/as");
                    },
                    "",
                    "",
                    "names another issuer",
                    MCPFailure::HttpStatus,
                    {"/as/token"}},
        // Identical means identical: the form with a trailing slash is another issuer.
        RefusalCase{"MetadataOfAnIssuerWithATrailingSlash",
                    [](const R& r, S& s) -> std::string {
                      if (r.path != "/.well-known/oauth-authorization-server/as") return "";
                      return metadata_with(s, "issuer", s.issuer() + "/");
                    },
                    "",
                    "",
                    "names another issuer",
                    MCPFailure::HttpStatus,
                    {"/as/register", "/as/token"}},
        RefusalCase{"TokenEndpointInClearText",
                    [](const R& r, S& s) -> std::string {
                      if (r.path != "/.well-known/oauth-authorization-server/as") return "";
                      return metadata_with(s, "token_endpoint", "http://as.example/token");
                    },
                    "",
                    "",
                    "token endpoint must use https",
                    MCPFailure::HttpStatus,
                    {"/as/register"}},
        RefusalCase{"WrongState",
                    nullptr,
                    "forged-state",
                    "",
                    "wrong or missing state",
                    MCPFailure::HttpStatus,
                    {"/as/token"}},
        RefusalCase{"AuthorizationDenied",
                    nullptr,
                    "",
                    "&error=access_denied",
                    "refused by the authorization server (access_denied)",
                    MCPFailure::HttpStatus,
                    {"/as/token"}},
        RefusalCase{"RedirectFromAnotherIssuer",
                    nullptr,
                    "",
                    "&iss=http%3A%2F%2Fevil.example",
                    "comes from another issuer",
                    MCPFailure::HttpStatus,
                    {"/as/token"}},
        RefusalCase{"TokenResponseTooLarge",
                    [](const R& r, S&) -> std::string {
                      if (r.path != "/as/token") return "";
                      return http_reply(200, "application/json", std::string(2 * 1024 * 1024, ' '));
                    },
                    "",
                    "",
                    "authorization request to",
                    MCPFailure::Io,
                    {}},
        RefusalCase{"TokenResponseNotJson",
                    [](const R& r, S&) -> std::string {
                      if (r.path != "/as/token") return "";
                      return http_reply(200, "application/json", "{\"access_token\":\"bad-token\"");
                    },
                    "",
                    "",
                    "token response is malformed: not JSON",
                    MCPFailure::Protocol,
                    {}},
        RefusalCase{
            "TokenTypeNotBearer",
            [](const R& r, S&) -> std::string {
              if (r.path != "/as/token") return "";
              return S::json_reply(200, {{"access_token", "bad-token"}, {"token_type", "DPoP"}});
            },
            "",
            "",
            "token_type is \"DPoP\", not Bearer",
            MCPFailure::Protocol,
            {}},
        // What the server asked for comes first, then the step of the login that failed.
        RefusalCase{"RegistrationRefused",
                    [](const R& r, S&) -> std::string {
                      if (r.path != "/as/register") return "";
                      return S::json_reply(400, {{"error", "invalid_client_metadata"}});
                    },
                    "",
                    "",
                    "MCP server answered HTTP 401 (authorization required), and the login failed: "
                    "client registration returned HTTP 400 (invalid_client_metadata)",
                    MCPFailure::HttpStatus,
                    {"/as/token"}},
        RefusalCase{"TokenRequestRefused",
                    [](const R& r, S&) -> std::string {
                      if (r.path != "/as/token") return "";
                      return S::json_reply(400, {{"error", "invalid_grant"}});
                    },
                    "",
                    "",
                    "token request returned HTTP 400 (invalid_grant)",
                    MCPFailure::HttpStatus,
                    {}},
        RefusalCase{"ForbiddenWithoutScopeError",
                    [](const R& r, S& s) -> std::string {
                      if (r.path != "/mcp") return "";
                      return s.challenge(403, R"(Bearer error="access_denied")");
                    },
                    "",
                    "",
                    "refused access (HTTP 403) without asking for more scope",
                    MCPFailure::HttpStatus,
                    {"/as/token"}},
        RefusalCase{"ScopeLoop",
                    [](const R& r, S& s) -> std::string {
                      if (r.path != "/mcp" || r.header("Authorization").empty()) return "";
                      return s.challenge(403, R"(Bearer error="insufficient_scope", scope="more")");
                    },
                    "",
                    "",
                    "refused access (HTTP 403) after 3 authorization attempts",
                    MCPFailure::HttpStatus,
                    {}}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(AuthorizerWire, MalformedChallengeFallsBackToWellKnownDiscovery) {
  FakeAuthServer server([](const R& r, S& s) -> std::string {
    if (r.path != "/mcp" || !r.header("Authorization").empty()) return "";
    return s.challenge(401,
                       R"(Bearer resource_metadata="http://127.0.0.1:1/x", scope="unterminated)");
  });
  Browser http;
  OAuthConfig config;
  config.enabled = true;
  config.redirect_uri = redirect_uri;
  std::string authorization_url;
  config.authorize = [&](const std::string& url) {
    authorization_url = url;
    return approve_redirect(url, "");
  };
  Authorizer authorizer(server.url(), config, {});
  ASSERT_EQ(call_mcp(authorizer, http, server.url()).status, 200);

  // Path-aware metadata first; the authorization request carries PKCE, state, resource and the
  // resource's scopes with offline_access, which the authorization server lists.
  EXPECT_EQ(server.count("/.well-known/oauth-protected-resource/mcp"), 1);
  std::map<std::string, std::string> query;
  for (auto& [k, v] :
       mcp::detail::parse_query(mcp::detail::parse_oauth_url(authorization_url, "URL").query))
    query[k] = v;
  EXPECT_EQ(query["client_id"], "dyn-client");
  EXPECT_EQ(query["code_challenge_method"], "S256");
  EXPECT_EQ(query["code_challenge"].size(), 43u);
  EXPECT_EQ(query["resource"], server.url());
  EXPECT_EQ(query["scope"], "read offline_access");
  EXPECT_EQ(query["redirect_uri"], redirect_uri);

  // The token request: code, verifier, resource; the token went to the MCP server only.
  for (const R& r : server.requests()) {
    const std::string authorization = r.header("Authorization");
    if (r.path == "/mcp") continue;
    EXPECT_EQ(authorization.find("good-token"), std::string::npos) << r.path;
    if (r.path != "/as/token") continue;
    std::map<std::string, std::string> form;
    for (auto& [k, v] : mcp::detail::parse_query(r.body)) form[k] = v;
    EXPECT_EQ(form["grant_type"], "authorization_code");
    EXPECT_EQ(form["code"], "secret-code");
    EXPECT_EQ(form["code_verifier"].size(), 43u);
    EXPECT_EQ(form["resource"], server.url());
    EXPECT_EQ(form["client_id"], "dyn-client");
  }
}

TEST(AuthorizerWire, ClientMetadataDocumentWhenTheServerSupportsIt) {
  FakeAuthServer server([](const R& r, S& s) -> std::string {
    if (r.path != "/.well-known/oauth-authorization-server/as") return "";
    return metadata_with(s, "client_id_metadata_document_supported", true);
  });
  Browser http;
  OAuthConfig config;
  config.enabled = true;
  config.redirect_uri = redirect_uri;
  config.client_metadata_url = "https://client.example/oauth/client.json";
  std::string client_id;
  config.authorize = [&](const std::string& url) {
    for (auto& [k, v] : mcp::detail::parse_query(mcp::detail::parse_oauth_url(url, "URL").query))
      if (k == "client_id") client_id = v;
    return approve_redirect(url, "");
  };
  Authorizer authorizer(server.url(), config, {});
  ASSERT_EQ(call_mcp(authorizer, http, server.url()).status, 200);
  EXPECT_EQ(client_id, config.client_metadata_url);
  EXPECT_EQ(server.count("/as/register"), 0);
}

TEST(AuthorizerWire, LegacyServerWithoutMetadataUsesDefaultEndpoints) {
  FakeAuthServer server([](const R& r, S& s) -> std::string {
    if (r.path == "/mcp" && r.header("Authorization").empty()) return s.challenge(401, "Bearer");
    if (r.path.rfind("/.well-known/", 0) == 0) return http_reply(404, "text/plain", "no");
    if (r.path == "/register") return S::json_reply(201, {{"client_id", "legacy-client"}});
    if (r.path == "/token")
      return S::json_reply(200, {{"access_token", "good-token"}, {"token_type", "Bearer"}});
    return "";
  });
  Browser http;
  OAuthConfig config;
  config.enabled = true;
  config.redirect_uri = redirect_uri;
  std::string authorization_url;
  config.authorize = [&](const std::string& url) {
    authorization_url = url;
    return approve_redirect(url, "");
  };
  Authorizer authorizer(server.url(), config, {});
  ASSERT_EQ(call_mcp(authorizer, http, server.url()).status, 200);
  EXPECT_EQ(authorization_url.rfind(server.url("/authorize?"), 0), 0u) << authorization_url;
  std::vector<std::string> discovery;
  for (const R& r : server.requests())
    if (r.method == "GET") discovery.push_back(r.path);
  EXPECT_EQ(discovery, (std::vector<std::string>{"/.well-known/oauth-protected-resource/mcp",
                                                 "/.well-known/oauth-protected-resource",
                                                 "/.well-known/oauth-authorization-server"}));
}

TEST(AuthorizerWire, DeadlineAndCancelBoundEveryExchange) {
  std::atomic<bool> release{false};
  FakeAuthServer server([&](const R& r, S&) -> std::string {
    if (r.path != "/as/token") return "";
    for (int i = 0; i < 200 && !release; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return http_reply(500, "text/plain", "late");
  });
  Browser http;
  OAuthConfig config;
  config.enabled = true;
  config.redirect_uri = redirect_uri;
  config.authorize = [](const std::string& url) { return approve_redirect(url, ""); };
  Authorizer authorizer(server.url(), config, {});
  const Reply first = http.send("POST", server.url(), initialize_request);
  ASSERT_EQ(first.status, 401);
  try {
    authorizer.handle_challenge_sync(401, first.www_authenticate,
                                     clock::now() + std::chrono::milliseconds(500));
    ADD_FAILURE() << "no error";
  } catch (const MCPTransportError& e) {
    EXPECT_EQ(e.failure(), MCPFailure::Timeout) << e.what();
    EXPECT_STREQ(e.what(), "MCP RPC deadline elapsed");
  }
  auto cancel = std::make_shared<graph::CancelToken>();
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel->cancel();
  });
  const auto started = clock::now();
  EXPECT_THROW(authorizer.handle_challenge_sync(401, first.www_authenticate,
                                                clock::now() + std::chrono::seconds(10), cancel),
               graph::CancelledException);
  // Ended by the cancel, not by the server's late answer two seconds on.
  EXPECT_LT(clock::now() - started, std::chrono::milliseconds(1800));
  canceller.join();
  release = true;
}

TEST(AuthorizerWire, ConcurrentChallengesShareOneFlow) {
  FakeAuthServer server;
  Browser http;
  OAuthConfig config;
  config.enabled = true;
  config.redirect_uri = redirect_uri;
  std::atomic<int> asked{0};
  config.authorize = [&](const std::string& url) {
    ++asked;
    // The person takes a while: the other callers arrive meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return approve_redirect(url, "");
  };
  Authorizer authorizer(server.url(), config, {});
  const Reply first = http.send("POST", server.url(), initialize_request);
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      try {
        authorizer.handle_challenge_sync(401, first.www_authenticate,
                                         clock::now() + std::chrono::seconds(20));
      } catch (...) {
        ++failures;
      }
    });
  }
  // One more whose deadline passes while it waits for the others' flow.
  MCPFailure late = MCPFailure::Io;
  callers.emplace_back([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    try {
      authorizer.handle_challenge_sync(401, first.www_authenticate,
                                       clock::now() + std::chrono::milliseconds(100));
    } catch (const MCPTransportError& e) {
      late = e.failure();
    }
  });
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(late, MCPFailure::Timeout);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(server.count("/as/token"), 1);
  EXPECT_EQ(call_mcp(authorizer, http, server.url()).status, 200);
}

// A token past its expiry that cannot be renewed still goes out: the MCP server judges it. A
// token issued with a lifetime of 0 serves every request of a session after one login, rather
// than one login per request.
TEST(AuthorizerWire, ExpiredTokenThatCannotBeRenewedGoesOutForTheServerToJudge) {
  for (const bool with_refresh : {true, false}) {
    SCOPED_TRACE(with_refresh ? "refresh refused" : "no refresh token");
    FakeAuthServer server([with_refresh](const R& r, S&) -> std::string {
      if (r.path != "/as/token") return "";
      if (r.body.find("grant_type=refresh_token") != std::string::npos)
        return S::json_reply(400, {{"error", "invalid_grant"}});
      json reply = {{"access_token", "good-token"}, {"token_type", "Bearer"}, {"expires_in", 0}};
      if (with_refresh) reply["refresh_token"] = "refresh-secret";
      return S::json_reply(200, reply);
    });
    Browser http;
    auto store = std::make_shared<mcp::InMemoryTokenStore>();
    OAuthConfig config;
    config.enabled = true;
    config.redirect_uri = redirect_uri;
    config.token_store = store;
    int asked = 0;
    config.authorize = [&asked](const std::string& url) {
      ++asked;
      return approve_redirect(url, "");
    };
    Authorizer authorizer(server.url(), config, {});
    const auto deadline = clock::now() + std::chrono::seconds(10);
    for (int call = 0; call < 3; ++call)
      EXPECT_EQ(call_mcp(authorizer, http, server.url(), deadline).status, 200) << call;
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(authorizer.authorization_header_sync(deadline), "Bearer good-token");
    EXPECT_TRUE(store->load(server.url()).has_value());
    // One refresh was tried, not one per request.
    EXPECT_EQ(server.count("/as/token"), with_refresh ? 2 : 1);
    int carried = 0;
    for (const R& r : server.requests())
      carried += r.path == "/mcp" && r.header("Authorization") == "Bearer good-token";
    EXPECT_EQ(carried, 3);
  }
}

OAuthConfig code_config(std::function<std::string(const std::string&)> authorize) {
  OAuthConfig config;
  config.enabled = true;
  config.redirect_uri = redirect_uri;
  config.authorize = std::move(authorize);
  return config;
}

std::string expect_failure(Authorizer& authorizer, const std::string& url) {
  Browser http;
  try {
    call_mcp(authorizer, http, url, clock::now() + std::chrono::seconds(10));
  } catch (const MCPTransportError& e) {
    return e.what();
  }
  return "";
}

// RFC 9207 as the protocol's latest revision has it: a present iss is compared with the issuer of
// the validated metadata as a plain string, before an error of the response is looked at; an
// absent one is refused only where the metadata says the server sends it.
TEST(AuthorizerWire, RedirectIssuerIsComparedAsAString) {
  struct Case {
    const char* name;
    bool advertised;
    std::function<std::string(const std::string& issuer)> extra;
    const char* error;  // nullptr: the login completes
  };
  const auto iss = [](const std::string& value) {
    return "&iss=" + mcp::detail::form_encode(value);
  };
  const std::vector<Case> cases{
      {"same", true, [&](const std::string& i) { return iss(i); }, nullptr},
      {"trailing slash", false, [&](const std::string& i) { return iss(i + "/"); },
       "comes from another issuer"},
      {"scheme in capitals", false, [&](const std::string& i) { return iss("HTTP" + i.substr(4)); },
       "comes from another issuer"},
      {"absent where advertised", true, [](const std::string&) { return std::string(); },
       "comes from another issuer"},
      {"absent, not advertised", false, [](const std::string&) { return std::string(); }, nullptr},
      {"another issuer's error", false,
       [&](const std::string&) { return "&error=access_denied" + iss("http://evil.example"); },
       "comes from another issuer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAuthServer server([&c](const R& r, S& s) -> std::string {
      if (r.path != "/.well-known/oauth-authorization-server/as") return "";
      return metadata_with(s, "authorization_response_iss_parameter_supported", c.advertised);
    });
    Authorizer authorizer(server.url(), code_config([&](const std::string& url) {
                            return approve_redirect(url, "", c.extra(server.issuer()));
                          }),
                          {});
    const std::string error = expect_failure(authorizer, server.url());
    if (!c.error) {
      EXPECT_EQ(error, "");
      continue;
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(error.find("access_denied"), std::string::npos) << error;
    EXPECT_EQ(server.count("/as/token"), 0);
  }
}

// Dynamic registration names the application type: native for a loopback redirect. A server
// that refuses the redirect URI for that type is asked once more with the other one, and a
// second refusal says what was refused.
TEST(AuthorizerWire, RegistrationNamesTheApplicationTypeAndMeetsRedirectRules) {
  struct Case {
    const char* name;
    std::vector<std::string> refused_types;
    std::vector<std::string> sent_types;
    const char* error;  // nullptr: the login completes
  };
  const std::vector<Case> cases{
      {"accepted as native", {}, {"native"}, nullptr},
      {"refused as native, accepted as web", {"native"}, {"native", "web"}, nullptr},
      {"refused as both",
       {"native", "web"},
       {"native", "web"},
       "client registration was refused for its redirect URI (invalid_redirect_uri: loopback "
       "not allowed): the authorization server accepts http://127.0.0.1:9/callback for neither "
       "a native nor a web application"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sent;
    FakeAuthServer server([&](const R& r, S&) -> std::string {
      if (r.path != "/as/register") return "";
      const json body = json::parse(r.body);
      const std::string type = body.value("application_type", "");
      sent.push_back(type);
      if (std::find(c.refused_types.begin(), c.refused_types.end(), type) != c.refused_types.end())
        return S::json_reply(400, {{"error", "invalid_redirect_uri"},
                                   {"error_description", "loopback not allowed"}});
      return "";
    });
    Authorizer authorizer(
        server.url(), code_config([](const std::string& url) { return approve_redirect(url, ""); }),
        {});
    const std::string error = expect_failure(authorizer, server.url());
    EXPECT_EQ(sent, c.sent_types);
    if (c.error)
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    else
      EXPECT_EQ(error, "");
  }
}

// Client identities belong to the authorization server that issued them: when the resource
// names another one, the client registers there, and nothing of the old one is shown to it.
TEST(AuthorizerWire, AnotherAuthorizationServerGetsANewRegistration) {
  std::atomic<bool> moved{false};
  FakeAuthServer server([&moved](const R& r, S& s) -> std::string {
    const std::string as2 = s.url("/as2");
    if (r.path == "/.well-known/oauth-protected-resource/mcp" && moved) {
      json m = s.resource_metadata();
      m["authorization_servers"] = json::array({as2});
      return S::json_reply(200, m);
    }
    if (r.path == "/.well-known/oauth-authorization-server/as2") {
      json m = s.server_metadata();
      m["issuer"] = as2;
      m["token_endpoint"] = s.url("/as2/token");
      m["registration_endpoint"] = s.url("/as2/register");
      return S::json_reply(200, m);
    }
    if (r.path == "/as2/register") return S::json_reply(201, {{"client_id", "client-2"}});
    if (r.path == "/as2/token")
      return S::json_reply(200, {{"access_token", "token-2"}, {"token_type", "Bearer"}});
    if (r.path == "/mcp") {
      const std::string wanted = moved ? "Bearer token-2" : "Bearer good-token";
      if (r.header("Authorization") == wanted)
        return S::json_reply(200, {{"jsonrpc", "2.0"}, {"id", 1}, {"result", json::object()}});
      return s.challenge(401, "Bearer resource_metadata=\"" +
                                  s.url("/.well-known/oauth-protected-resource/mcp") + "\"");
    }
    return "";
  });
  Browser http;
  Authorizer authorizer(
      server.url(), code_config([](const std::string& url) { return approve_redirect(url, ""); }),
      {});
  ASSERT_EQ(call_mcp(authorizer, http, server.url()).status, 200);
  moved = true;
  ASSERT_EQ(call_mcp(authorizer, http, server.url()).status, 200);
  EXPECT_EQ(server.count("/as/register"), 1);
  EXPECT_EQ(server.count("/as2/register"), 1);
  EXPECT_EQ(authorizer.tokens()->client_id, "client-2");
  EXPECT_EQ(authorizer.tokens()->issuer, server.url("/as2"));
  for (const R& r : server.requests()) {
    if (r.path.rfind("/as2/", 0) != 0) continue;
    EXPECT_EQ(r.body.find("dyn-client"), std::string::npos) << r.path;
    EXPECT_EQ(r.body.find("refresh-secret"), std::string::npos) << r.path;
  }
}

// Step-up asks for the union of what was asked for before and what the challenge names, even
// where the server granted less than was asked.
TEST(AuthorizerWire, StepUpKeepsEveryScopeAskedForBefore) {
  FakeAuthServer server([](const R& r, S& s) -> std::string {
    if (r.path == "/.well-known/oauth-protected-resource/mcp") {
      json m = s.resource_metadata();
      m["scopes_supported"] = json::array({"read", "write"});
      return S::json_reply(200, m);
    }
    if (r.path == "/as/token")
      return S::json_reply(
          200, {{"access_token", "good-token"}, {"token_type", "Bearer"}, {"scope", "read"}});
    return "";
  });
  std::vector<std::string> asked;
  Authorizer authorizer(server.url(), code_config([&](const std::string& url) {
                          for (auto& [k, v] : mcp::detail::parse_query(
                                   mcp::detail::parse_oauth_url(url, "URL").query))
                            if (k == "scope") asked.push_back(v);
                          return approve_redirect(url, "");
                        }),
                        {});
  Browser http;
  ASSERT_EQ(call_mcp(authorizer, http, server.url()).status, 200);
  authorizer.handle_challenge_sync(403, R"(Bearer error="insufficient_scope", scope="admin")",
                                   clock::now() + std::chrono::seconds(10));
  EXPECT_EQ(asked, (std::vector<std::string>{"read write offline_access",
                                             "read write admin offline_access"}));
}

std::string base64url_decode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  const std::size_t unpadded = text.size();
  while (text.size() % 4) text += '=';
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)) - (text.size() - unpadded));
  return out;
}

// The claims of a form's client assertion; null when there is none.
json assertion_claims(const std::string& form) {
  for (auto& [k, v] : mcp::detail::parse_query(form)) {
    if (k != "client_assertion") continue;
    const auto first = v.find('.');
    const auto second = v.find('.', first + 1);
    return json::parse(base64url_decode(v.substr(first + 1, second - first - 1)));
  }
  return nullptr;
}

// A private_key_jwt assertion names the authorization server by its issuer as its audience;
// this server, as the conformance one does, refuses the token endpoint's URL there.
TEST(AuthorizerWire, ClientAssertionIsForTheIssuer) {
  static const KeyPair keys = make_key_pair();
  FakeAuthServer server([](const R& r, S& s) -> std::string {
    if (r.path != "/as/token") return "";
    const json claims = assertion_claims(r.body);
    if (claims.is_null() || claims.value("aud", json()) != s.issuer())
      return S::json_reply(401, {{"error", "invalid_client"}});
    return "";
  });
  OAuthConfig config;
  config.enabled = true;
  config.grant = OAuthGrant::ClientCredentials;
  config.client_id = "machine";
  config.private_key_pem = keys.private_pem;
  Authorizer authorizer(server.url(), config, {});
  Browser http;
  ASSERT_EQ(call_mcp(authorizer, http, server.url()).status, 200);
  for (const R& r : server.requests()) {
    if (r.path != "/as/token") continue;
    const json claims = assertion_claims(r.body);
    EXPECT_EQ(claims["iss"], "machine");
    EXPECT_EQ(claims["sub"], "machine");
    EXPECT_EQ(claims["aud"], server.issuer());
  }
}

// Workload identity: the application's JWT is the grant (RFC 7523 2.1), asked for afresh for
// every grant; nothing registers, no person is asked, and a refusal is final: no second request,
// no other grant.
TEST(AuthorizerWire, AWorkloadPresentsItsJwtAsTheGrant) {
  struct Case {
    const char* name;
    std::string client_id;
    std::string assertion;
    bool refused;       // the authorization server refuses the grant
    const char* error;  // nullptr: the call goes through
  };
  const std::string jwt = "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJ3b3JrbG9hZCJ9.c2ln";
  const std::vector<Case> cases{
      {"with a client id", "workload-client", jwt, false, nullptr},
      {"the assertion alone", "", jwt, false, nullptr},
      {"refused", "workload-client", jwt, true,
       "token request returned HTTP 400 (unauthorized_client)"},
      {"not a JWT", "", "not a jwt\r\n", false, "JWT bearer assertion is not a compact JWT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAuthServer server([&c](const R& r, S&) -> std::string {
      if (r.path != "/as/token" || !c.refused) return "";
      return S::json_reply(400, {{"error", "unauthorized_client"}});
    });
    OAuthConfig config;
    config.enabled = true;
    config.grant = OAuthGrant::JwtBearer;
    config.client_id = c.client_id;
    int asked = 0;
    config.assertion = [&] {
      ++asked;
      return c.assertion;
    };
    Authorizer authorizer(server.url(), config, {});
    const std::string error = expect_failure(authorizer, server.url());
    if (c.error)
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    else
      EXPECT_EQ(error, "");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(server.count("/as/register"), 0);
    EXPECT_EQ(server.count("/as/token"), c.assertion == jwt ? 1 : 0);
    for (const R& r : server.requests()) {
      if (r.path != "/as/token") continue;
      std::map<std::string, std::string> form;
      for (auto& [k, v] : mcp::detail::parse_query(r.body)) form[k] = v;
      EXPECT_EQ(form["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
      EXPECT_EQ(form["assertion"], jwt);
      EXPECT_EQ(form["resource"], server.url());
      EXPECT_EQ(form["scope"], "read");
      EXPECT_EQ(form.count("client_id"), c.client_id.empty() ? 0u : 1u);
      EXPECT_EQ(form["client_id"], c.client_id);
      EXPECT_EQ(r.header("Authorization"), "");
    }
  }
  OAuthConfig config;
  config.enabled = true;
  config.grant = OAuthGrant::JwtBearer;
  EXPECT_THROW(Authorizer("https://mcp.example.com/mcp", config, {}), std::invalid_argument);
}

// The header and claims of a compact JWS.
std::pair<json, json> jws_parts(const std::string& jwt) {
  const auto first = jwt.find('.');
  const auto second = jwt.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return {nullptr, nullptr};
  return {json::parse(base64url_decode(jwt.substr(0, first)), nullptr, false),
          json::parse(base64url_decode(jwt.substr(first + 1, second - first - 1)), nullptr, false)};
}

std::string sha256_base64url(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string raw(reinterpret_cast<const char*>(digest), sizeof digest);
  return mcp::detail::base64url_encode(raw);
}

// DPoP end to end through the client: a bound token asked for with a proof, the authorization
// server's nonce and the MCP server's each asked for once and then carried, every proof for its
// own request (method, URL, token hash) and by the one key.
TEST(AuthorizerWire, DpopProofsGoWithTokenAndResourceRequests) {
  std::mutex mutex;
  std::vector<std::string> seen;  // what each server made of each request
  std::set<std::string> keys;     // the jwk of every proof
  FakeAuthServer server([&](const R& r, S& s) -> std::string {
    std::lock_guard lock(mutex);
    const auto [header, claims] = jws_parts(r.header("DPoP"));
    if (header.is_object()) keys.insert(header.value("jwk", json()).dump());
    const bool proof = header.is_object() && header.value("typ", "") == "dpop+jwt" &&
                       header.value("alg", "") == "ES256" && claims.is_object() &&
                       claims.contains("jti") && claims.contains("iat");
    if (r.path == "/as/token") {
      if (!proof || claims.value("htm", "") != "POST" ||
          claims.value("htu", "") != s.url("/as/token") || claims.contains("ath")) {
        seen.push_back("token: bad proof");
        return S::json_reply(400, {{"error", "invalid_dpop_proof"}});
      }
      if (claims.value("nonce", "") != "as-nonce") {
        seen.push_back("token: nonce asked");
        return S::json_reply(400, {{"error", "use_dpop_nonce"}}, "DPoP-Nonce: as-nonce\r\n");
      }
      seen.push_back("token: issued");
      return S::json_reply(
          200, {{"access_token", "good-token"}, {"token_type", "DPoP"}, {"expires_in", 3600}});
    }
    if (r.path != "/mcp") return "";
    if (r.header("Authorization").empty()) return "";  // the Bearer challenge that starts it all
    if (r.header("Authorization") != "DPoP good-token" || !proof ||
        claims.value("htm", "") != "POST" || claims.value("htu", "") != s.url("/mcp") ||
        claims.value("ath", "") != sha256_base64url("good-token")) {
      seen.push_back("mcp: bad proof");
      return s.challenge(401, R"(DPoP error="invalid_token")");
    }
    if (claims.value("nonce", "") != "rs-nonce") {
      seen.push_back("mcp: nonce asked");
      return http_reply(401, "application/json", "{}",
                        "WWW-Authenticate: DPoP error=\"use_dpop_nonce\"\r\n"
                        "DPoP-Nonce: rs-nonce\r\n");
    }
    const json message = json::parse(r.body);
    seen.push_back("mcp: " + message.value("method", ""));
    if (!message.contains("id")) return http_reply(202, "", "");
    const json result = {{"protocolVersion", "2025-11-25"},
                         {"capabilities", json::object()},
                         {"serverInfo", {{"name", "dpop"}, {"version", "1"}}}};
    return S::json_reply(200, {{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}});
  });
  mcp::MCPClientConfig config;
  config.oauth = code_config([](const std::string& url) { return approve_redirect(url, ""); });
  config.oauth.dpop = true;
  auto store = std::make_shared<mcp::InMemoryTokenStore>();
  config.oauth.token_store = store;
  mcp::MCPClient client(server.url(), orvane::test::in_session_layout(config));
  EXPECT_TRUE(client.initialize("t"));
  client.shutdown();
  EXPECT_EQ(seen,
            (std::vector<std::string>{"token: nonce asked", "token: issued", "mcp: nonce asked",
                                      "mcp: initialize", "mcp: notifications/initialized"}));
  EXPECT_EQ(keys.size(), 1u);
  // Registration asked for bound tokens; the key is kept with them, for a later process.
  for (const R& r : server.requests()) {
    if (r.path == "/as/register") {
      EXPECT_EQ(json::parse(r.body)["dpop_bound_access_tokens"], true);
    }
  }
  const auto kept = store->load(server.url());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->token_type, "DPoP");
  EXPECT_NE(kept->dpop_key_pem.find("PRIVATE KEY"), std::string::npos);
}

// With a redirect opened per login, it is open from before the registration that names it until
// the login ends, whichever way; a later login asks for the URI the client was registered with.
TEST(AuthorizerWire, TheLoginsRedirectIsOpenOnlyWhileTheLoginRuns) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "registration refused" : "login completes");
    FakeAuthServer server([refused](const R& r, S&) -> std::string {
      if (!refused || r.path != "/as/register") return "";
      return S::json_reply(400, {{"error", "invalid_client_metadata"}});
    });
    Browser http;
    std::vector<std::string> events;
    OAuthConfig config;
    config.enabled = true;
    config.open_redirect = [&](const std::string& registered) {
      events.push_back("open '" + registered + "' after " +
                       std::to_string(server.count("/as/register")) + " registrations");
      return std::string(redirect_uri);
    };
    config.close_redirect = [&] { events.push_back("close"); };
    config.authorize = [&](const std::string& url) {
      events.push_back("authorize");
      return approve_redirect(url, "");
    };
    Authorizer authorizer(server.url(), config, {});
    const auto deadline = clock::now() + std::chrono::seconds(10);
    if (refused) {
      EXPECT_THROW(call_mcp(authorizer, http, server.url(), deadline), MCPTransportError);
      EXPECT_EQ(events, (std::vector<std::string>{"open '' after 0 registrations", "close"}));
      continue;
    }
    ASSERT_EQ(call_mcp(authorizer, http, server.url(), deadline).status, 200);
    EXPECT_EQ(authorizer.tokens()->redirect_uri, redirect_uri);
    // A step-up: the same client, so the same redirect URI is asked for.
    authorizer.handle_challenge_sync(403, R"(Bearer error="insufficient_scope", scope="more")",
                                     deadline);
    EXPECT_EQ(events, (std::vector<std::string>{
                          "open '' after 0 registrations", "authorize", "close",
                          "open '" + std::string(redirect_uri) + "' after 1 registrations",
                          "authorize", "close"}));
  }
}

// The port a client was registered with may be taken by the next login (by any local process):
// a redirect URI it was not registered with would only be refused by the authorization server,
// so the client registers again with the one it got.
TEST(AuthorizerWire, ARedirectOnAnotherPortRegistersAgain) {
  int registered = 0;
  std::vector<std::string> authorized_redirects;
  FakeAuthServer server([&](const R& r, S&) -> std::string {
    if (r.path != "/as/register") return "";
    ++registered;
    return S::json_reply(201, {{"client_id", "dyn-client-" + std::to_string(registered)}});
  });
  Browser http;
  std::vector<std::string> ports{"1111", "2222"};
  std::size_t opened = 0;
  OAuthConfig config;
  config.enabled = true;
  config.open_redirect = [&](const std::string&) {
    return "http://127.0.0.1:" + ports[std::min(opened++, ports.size() - 1)] + "/callback";
  };
  config.authorize = [&](const std::string& url) {
    std::string state, redirect, client;
    for (const auto& [name, value] :
         mcp::detail::parse_query(mcp::detail::parse_oauth_url(url, "URL").query)) {
      if (name == "state") state = value;
      if (name == "redirect_uri") redirect = value;
      if (name == "client_id") client = value;
    }
    authorized_redirects.push_back(client + " " + redirect);
    return redirect + "?code=secret-code&state=" + state;
  };
  Authorizer authorizer(server.url(), config, {});
  const auto deadline = clock::now() + std::chrono::seconds(10);
  ASSERT_EQ(call_mcp(authorizer, http, server.url(), deadline).status, 200);
  authorizer.handle_challenge_sync(403, R"(Bearer error="insufficient_scope", scope="more")",
                                   deadline);
  EXPECT_EQ(authorized_redirects,
            (std::vector<std::string>{"dyn-client-1 http://127.0.0.1:1111/callback",
                                      "dyn-client-2 http://127.0.0.1:2222/callback"}));
  EXPECT_EQ(authorizer.tokens()->client_id, "dyn-client-2");
  EXPECT_EQ(authorizer.tokens()->redirect_uri, "http://127.0.0.1:2222/callback");
}

// A token just issued goes out with the request it was fetched for, whatever its lifetime; when
// the server refuses it, the call ends after one grant with an error that says so.
TEST(AuthorizerWire, AFreshTokenIsSentAndItsRefusalSaysWhoIsAtFault) {
  for (const bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "accepted" : "refused");
    FakeAuthServer server([accepted](const R& r, S& s) -> std::string {
      if (r.path == "/mcp" && !accepted) return s.challenge(401, R"(Bearer error="invalid_token")");
      if (r.path != "/as/token") return "";
      return S::json_reply(
          200, {{"access_token", "good-token"}, {"token_type", "Bearer"}, {"expires_in", 0}});
    });
    Browser http;
    OAuthConfig config;
    config.enabled = true;
    config.redirect_uri = redirect_uri;
    int asked = 0;
    config.authorize = [&asked](const std::string& url) {
      ++asked;
      return approve_redirect(url, "");
    };
    Authorizer authorizer(server.url(), config, {});
    try {
      EXPECT_EQ(call_mcp(authorizer, http, server.url()).status, 200);
      EXPECT_TRUE(accepted);
    } catch (const MCPTransportError& e) {
      EXPECT_FALSE(accepted);
      EXPECT_STREQ(e.what(),
                   "MCP authorization server issued a token that the MCP server does not accept "
                   "(HTTP 401)");
      EXPECT_EQ(e.status(), 401);
    }
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(server.count("/as/register"), 1);
    EXPECT_EQ(server.count("/as/token"), 1);
    int carried = 0;
    for (const R& r : server.requests())
      carried += r.path == "/mcp" && r.header("Authorization") == "Bearer good-token";
    EXPECT_EQ(carried, 1);
  }
}

// A token response is checked whole before anything of it is kept or sent: a token with a line
// break would otherwise become a header of the authorization server's choosing in every request.
TEST(AuthorizerWire, TokenResponsesAreCheckedBeforeAnythingIsKept) {
  const std::vector<json> bodies{
      {{"access_token", "bad-token\r\nX-Injected: yes"}, {"token_type", "Bearer"}},
      {{"access_token", "bad-token"}, {"token_type", "Bearer"}, {"refresh_token", "r\r\nX: y"}},
      {{"access_token", "bad-token"}, {"token_type", "Bearer"}, {"scope", "read\nX: y"}},
      {{"access_token", "bad-token"}, {"token_type", "Bearer"}, {"expires_in", -1}},
  };
  for (const json& body : bodies) {
    SCOPED_TRACE(body.dump());
    FakeAuthServer server([&body](const R& r, S&) -> std::string {
      if (r.path != "/as/token") return "";
      return S::json_reply(200, body);
    });
    Browser http;
    auto store = std::make_shared<mcp::InMemoryTokenStore>();
    OAuthConfig config;
    config.enabled = true;
    config.redirect_uri = redirect_uri;
    config.token_store = store;
    config.authorize = [](const std::string& url) { return approve_redirect(url, ""); };
    Authorizer authorizer(server.url(), config, {});
    try {
      call_mcp(authorizer, http, server.url(), clock::now() + std::chrono::seconds(10));
      ADD_FAILURE() << "no error";
    } catch (const MCPTransportError& e) {
      EXPECT_NE(std::string(e.what()).find("token response is malformed"), std::string::npos)
          << e.what();
      EXPECT_EQ(e.failure(), MCPFailure::Protocol);
    }
    EXPECT_FALSE(store->load(server.url()));
    EXPECT_FALSE(authorizer.tokens());
    for (const R& r : server.requests()) EXPECT_EQ(r.head.find("X-Injected"), std::string::npos);
  }

  // What a store kept from before such checks is no token at all: nothing is sent with it.
  auto store = std::make_shared<mcp::InMemoryTokenStore>();
  mcp::OAuthTokens kept;
  kept.access_token = "old\r\nX-Injected: yes";
  store->save("https://mcp.example.com/mcp", kept);
  OAuthConfig config;
  config.enabled = true;
  config.redirect_uri = redirect_uri;
  config.token_store = store;
  config.authorize = [](const std::string&) { return std::string(); };
  Authorizer authorizer("https://mcp.example.com/mcp", config, {});
  EXPECT_FALSE(authorizer.authorization_header_sync(clock::now() + std::chrono::seconds(5)));
}

TEST(AuthorizerWire, TokenGoesOnlyToTheServersOrigin) {
  OAuthConfig config;
  config.enabled = true;
  config.redirect_uri = redirect_uri;
  config.authorize = [](const std::string&) { return std::string(); };
  Authorizer authorizer("https://mcp.example.com/mcp", config, {});
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{"https://mcp.example.com/mcp", true},
                                         {"https://MCP.example.com:443/other?x=1", true},
                                         {"http://mcp.example.com/mcp", false},
                                         {"https://mcp.example.com:8443/mcp", false},
                                         {"https://auth.example.com/token", false},
                                         {"https://mcp.example.com.evil.example/mcp", false},
                                         {"not a url", false}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(authorizer.may_receive_token(c.url), c.allowed);
  }
  // Tokens never travel in clear text; a redirect target must be https or loopback.
  EXPECT_THROW(Authorizer("http://mcp.example.com/mcp", config, {}), std::invalid_argument);
  config.redirect_uri = "http://app.example/callback";
  EXPECT_THROW(Authorizer("https://mcp.example.com/mcp", config, {}), std::invalid_argument);
}

// The authorization server is reached as the MCP server is: through the client's proxy (here
// the server itself, which sees the proxy's absolute form), within its request timeout.
TEST(AuthorizerWire, TheClientsProxyAndTimeoutReachTheAuthorizationServer) {
  std::atomic<bool> release{false};
  FakeAuthServer server([&](const R& r, S&) -> std::string {
    if (r.path != "/as/token" || r.body.find("refresh_token=") == std::string::npos) return "";
    for (int i = 0; i < 300 && !release; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return http_reply(500, "text/plain", "late");
  });
  const std::string origin = origin_of(server.url());
  mcp::MCPClientConfig client;
  client.timeout_ms = 300;
  client.proxy = origin;
  client.no_proxy = "example.invalid";
  client.tls.ca_file = "/nowhere/ca.pem";
  const mcp::detail::AuthorizerSettings settings = mcp::detail::authorizer_settings(client);
  EXPECT_EQ(settings.timeout_ms, 300);
  EXPECT_EQ(settings.proxy, origin);
  EXPECT_EQ(settings.no_proxy, "example.invalid");
  EXPECT_EQ(settings.tls.ca_file, "/nowhere/ca.pem");

  Browser http;
  OAuthConfig config;
  config.enabled = true;
  config.redirect_uri = redirect_uri;
  config.authorize = [](const std::string& url) { return approve_redirect(url, ""); };
  Authorizer authorizer(server.url(), config, settings);
  ASSERT_EQ(call_mcp(authorizer, http, server.url()).status, 200);
  std::vector<std::string> sent;
  for (const R& r : server.requests()) sent.push_back(r.method + " " + r.target);
  EXPECT_EQ(sent,
            (std::vector<std::string>{
                "POST /mcp", "GET " + origin + "/.well-known/oauth-protected-resource/mcp",
                "GET " + origin + "/.well-known/oauth-authorization-server/as",
                "POST " + origin + "/as/register", "POST " + origin + "/as/token", "POST /mcp"}));

  // A refresh the server sits on ends at the request timeout, long before the call's deadline.
  const auto started = clock::now();
  try {
    authorizer.handle_challenge_sync(401, R"(Bearer error="invalid_token")",
                                     clock::now() + std::chrono::seconds(20));
    ADD_FAILURE() << "no error";
  } catch (const MCPTransportError& e) {
    EXPECT_EQ(e.failure(), MCPFailure::Timeout) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind(
                  "MCP authorization request to " + origin + "/as/token failed: ", 0),
              0u)
        << e.what();
  }
  EXPECT_LT(clock::now() - started, std::chrono::milliseconds(2500));
  release = true;
}
}  // namespace
}  // namespace orvane::test
