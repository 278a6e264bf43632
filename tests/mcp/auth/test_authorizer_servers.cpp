// The OAuth flows end to end, against real authorization servers from npm: the SDK's
// authorization pieces, and oidc-provider in front of an SDK-style resource server
// (tests/servers/node, scripts/setup.sh installs them).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/json.hpp"
#include "interfaces/mcp_types.hpp"
#include "mcp/auth/authorizer.hpp"
#include "mcp/auth/oauth_url.hpp"
#include "mcp/auth/pkce.hpp"
#include "mcp/client.hpp"
#include "tests/mcp/auth/authorizer_fixtures.hpp"
#include "tests/support/node_servers.hpp"
#include "tests/support/session_layout.hpp"

namespace orvane::test {
namespace {

json get_json(Browser& http, const std::string& url) {
  return json::parse(http.send("GET", url).body);
}

OAuthConfig person_config(Browser& browser) {
  OAuthConfig config;
  config.enabled = true;
  config.redirect_uri = redirect_uri;
  config.authorize = [&browser](const std::string& url) { return browser.approve(url); };
  return config;
}

// ---- Real authorization servers ---------------------------------------------------------------

class SdkAuthServer : public ListeningServer {
 public:
  explicit SdkAuthServer(std::vector<std::string> options = {})
      : ListeningServer(command(std::move(options))) {}

 private:
  static std::vector<std::string> command(std::vector<std::string> options) {
    require_node_modules();
    std::vector<std::string> argv{node_program(), node_servers_dir() + "/auth_sdk_server.mjs"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }
};

class OidcAuthServer : public ListeningServer {
 public:
  explicit OidcAuthServer(const std::string& public_pem, std::vector<std::string> options = {})
      : ListeningServer(command(std::move(options)), {"AUTH_PUBLIC_KEY_PEM=" + public_pem}) {}

 private:
  static std::vector<std::string> command(std::vector<std::string> options) {
    std::vector<std::string> argv{node_program(), node_servers_dir() + "/auth_oidc_server.mjs",
                                  "--redirect-uri", redirect_uri};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }
};

struct FlowCase {
  const char* name;
  bool oidc;
  std::vector<std::string> sdk_options;
  std::function<void(OAuthConfig&, const KeyPair&)> configure;
  const char* expected_client;  // oidc: the client the resource server saw; "" for any
};

void PrintTo(const FlowCase& c, std::ostream* out) { *out << c.name; }

// The issuer of the oidc-provider of the case running, for assertions made for it.
std::string oidc_issuer;

class AuthorizerFlows : public ::testing::TestWithParam<FlowCase> {};

TEST_P(AuthorizerFlows, ReachTheServerWithATokenBoundToIt) {
  const FlowCase& c = GetParam();
  static const KeyPair keys = make_key_pair();
  std::unique_ptr<ListeningServer> server;
  if (c.oidc)
    server = std::make_unique<OidcAuthServer>(keys.public_pem);
  else
    server = std::make_unique<SdkAuthServer>(c.sdk_options);
  const std::string url = server->url();
  oidc_issuer = origin_of(url) + "/oidc";
  Browser browser;
  OAuthConfig config = person_config(browser);
  if (c.configure) c.configure(config, keys);
  Authorizer authorizer(url, config, {});

  const Reply reply = call_mcp(authorizer, browser, url);
  ASSERT_EQ(reply.status, 200) << reply.body << "\n" << server->stderr_text();
  EXPECT_NE(reply.body.find("protocolVersion"), std::string::npos);
  const auto tokens = authorizer.tokens();
  ASSERT_TRUE(tokens);
  EXPECT_FALSE(tokens->access_token.empty());
  EXPECT_GT(tokens->expires_at, 0);
  // Both servers list offline_access or hand out refresh tokens to code clients anyway.
  EXPECT_EQ(tokens->refresh_token.empty(), config.grant != OAuthGrant::AuthorizationCode);

  const json stats = get_json(browser, origin_of(url) + "/stats");
  if (c.oidc) {
    EXPECT_EQ(stats["authorizedRequests"], 1);
    if (*c.expected_client) {
      EXPECT_EQ(stats["lastClient"], c.expected_client);
    }
  } else {
    EXPECT_EQ(stats["registrations"], 1);
    EXPECT_EQ(stats["authorizations"], 1);
    // RFC 8707: the token was asked for this server.
    EXPECT_EQ(stats["resources"], json::array({url}));
  }
  // Another request goes straight through with the token held.
  EXPECT_EQ(call_mcp(authorizer, browser, url).status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, AuthorizerFlows,
    ::testing::Values(
        FlowCase{"SdkRegistersItself", false, {}, nullptr, ""},
        FlowCase{"SdkLegacyServerWithoutResourceMetadata", false, {"--legacy"}, nullptr, ""},
        FlowCase{"OidcRegistersItself", true, {}, nullptr, ""},
        FlowCase{"OidcPreRegisteredSecretBasic",
                 true,
                 {},
                 [](OAuthConfig& c, const KeyPair&) {
                   c.client_id = "app-basic";
                   c.client_secret = "app-secret";
                 },
                 "app-basic"},
        FlowCase{"OidcPreRegisteredSecretPost",
                 true,
                 {},
                 [](OAuthConfig& c, const KeyPair&) {
                   c.client_id = "app-post";
                   c.client_secret = "app-secret";
                   c.token_endpoint_auth = mcp::TokenEndpointAuth::ClientSecretPost;
                 },
                 "app-post"},
        FlowCase{"OidcMachineSecretBasic",
                 true,
                 {},
                 [](OAuthConfig& c, const KeyPair&) {
                   c.grant = OAuthGrant::ClientCredentials;
                   c.client_id = "machine-basic";
                   c.client_secret = "machine-secret";
                 },
                 "machine-basic"},
        FlowCase{"OidcWorkloadJwtBearer",
                 true,
                 {},
                 [](OAuthConfig& c, const KeyPair& keys) {
                   c.grant = OAuthGrant::JwtBearer;
                   c.client_id = "workload";
                   c.assertion = [key = keys.private_pem] {
                     const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count();
                     // As a platform would issue it: for the authorization server's issuer.
                     return mcp::detail::es256_client_assertion(key, "", "spiffe://test/workload",
                                                                oidc_issuer, now);
                   };
                 },
                 "workload"},
        FlowCase{"OidcMachinePrivateKeyJwt",
                 true,
                 {},
                 [](OAuthConfig& c, const KeyPair& keys) {
                   c.grant = OAuthGrant::ClientCredentials;
                   c.client_id = "machine-jwt";
                   c.private_key_pem = keys.private_pem;
                 },
                 "machine-jwt"}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

TEST(AuthorizerRefresh, RefreshesBeforeExpiryAndOnA401WithoutAPerson) {
  SdkAuthServer server;
  const std::string url = server.url();
  Browser browser;
  OAuthConfig config = person_config(browser);
  // Every token counts as about to expire: each header asks for a refresh first.
  config.refresh_margin_seconds = 7200;
  Authorizer authorizer(url, config, {});
  ASSERT_EQ(call_mcp(authorizer, browser, url).status, 200);
  const auto first = authorizer.tokens();
  const auto deadline = clock::now() + std::chrono::seconds(20);
  const auto header = authorizer.authorization_header_sync(deadline);
  ASSERT_TRUE(header);
  EXPECT_NE(*header, "Bearer " + first->access_token);
  EXPECT_NE(authorizer.tokens()->refresh_token, first->refresh_token);

  // A 401 to a held token: the refresh token answers it, no new authorization.
  authorizer.handle_challenge_sync(401, R"(Bearer error="invalid_token")", deadline);
  const json stats = get_json(browser, origin_of(url) + "/stats");
  EXPECT_EQ(stats["authorizations"], 1);
  // The grant's own token went out as it was; the next header and the 401 each refreshed.
  EXPECT_GE(stats["refreshes"], 2);
  EXPECT_EQ(stats["resources"].back(), url);
  EXPECT_EQ(call_mcp(authorizer, browser, url).status, 200);
}

TEST(AuthorizerScopes, StepUpAsksForTheUnionOfScopes) {
  SdkAuthServer server;
  const std::string url = server.url();
  Browser browser;
  std::vector<std::string> asked;
  OAuthConfig config = person_config(browser);
  config.authorize = [&](const std::string& authorization_url) {
    for (const auto& [name, value] :
         mcp::detail::parse_query(mcp::detail::parse_oauth_url(authorization_url, "URL").query))
      if (name == "scope") asked.push_back(value);
    return browser.approve(authorization_url);
  };
  Authorizer authorizer(url, config, {});
  ASSERT_EQ(call_mcp(authorizer, browser, url).status, 200);
  browser.send("POST", origin_of(url) + "/control/require-scope?scope=mcp:admin");
  ASSERT_EQ(call_mcp(authorizer, browser, url).status, 200);
  // The first from the challenge; the server lists no offline_access, so none is asked.
  EXPECT_EQ(asked, (std::vector<std::string>{"mcp:tools", "mcp:tools mcp:admin"}));
  EXPECT_EQ(authorizer.tokens()->scope, "mcp:tools mcp:admin");
}

// The client itself: its first call meets the 401 and runs the flow, later calls carry the
// token, and a step-up mid-session is answered without the caller noticing.
TEST(AuthorizedClient, CallsRunTheFlowThenCarryTheToken) {
  SdkAuthServer server;
  const std::string url = server.url();
  Browser browser;
  int asked = 0;
  mcp::MCPClientConfig config;
  config.oauth = person_config(browser);
  config.oauth.authorize = [&](const std::string& authorization_url) {
    ++asked;
    return browser.approve(authorization_url);
  };
  mcp::MCPClient client(url, orvane::test::in_session_layout(std::move(config)));
  const json nothing = json::object();
  const json first = client.call_tool("whoami", nothing);
  EXPECT_FALSE(first.at("content").at(0).at("text").get<std::string>().empty());
  EXPECT_EQ(client.call_tool("whoami", nothing), first);
  EXPECT_EQ(asked, 1);
  browser.send("POST", origin_of(url) + "/control/require-scope?scope=mcp:admin");
  EXPECT_EQ(client.call_tool("whoami", nothing), first);
  EXPECT_EQ(asked, 2);
  client.shutdown();
}

// DPoP against an independent implementation: oidc-provider binds the token to the client's key
// after asking for its nonce, and the MCP server in front of it checks each proof (and asks for
// its own nonce) before it takes the token.
TEST(AuthorizerDpop, AnIndependentServerBindsTheTokenToTheClientsKey) {
  static const KeyPair keys = make_key_pair();
  OidcAuthServer server(keys.public_pem, {"--dpop-nonce"});
  const std::string url = server.url();
  Browser browser;
  mcp::MCPClientConfig config;
  config.oauth = person_config(browser);
  config.oauth.dpop = true;
  auto store = std::make_shared<mcp::InMemoryTokenStore>();
  config.oauth.token_store = store;
  mcp::MCPClient client(url, orvane::test::in_session_layout(config));
  ASSERT_TRUE(client.initialize("t")) << server.stderr_text();
  EXPECT_EQ(client.get_initialize_result().server_info.value("name", ""), "auth-oidc-test");
  client.shutdown();
  const json stats = get_json(browser, origin_of(url) + "/stats");
  EXPECT_GE(stats["dpopRequests"], 2);  // initialize and its notification
  EXPECT_EQ(stats["dpopRequests"], stats["authorizedRequests"]);
  const auto kept = store->load(url);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->token_type, "DPoP");
  EXPECT_FALSE(kept->dpop_key_pem.empty());
}

TEST(AuthorizerStore, TokensComeFromAndGoToTheApplicationsStore) {
  SdkAuthServer server;
  const std::string url = server.url();
  Browser browser;
  auto store = std::make_shared<mcp::InMemoryTokenStore>();
  OAuthConfig config = person_config(browser);
  config.token_store = store;
  {
    Authorizer authorizer(url, config, {});
    ASSERT_EQ(call_mcp(authorizer, browser, url).status, 200);
  }
  ASSERT_TRUE(store->load(url));
  // A new client for the same server: no person asked again.
  config.authorize = [](const std::string&) -> std::string { throw std::runtime_error("asked"); };
  Authorizer again(url, config, {});
  EXPECT_EQ(call_mcp(again, browser, url).status, 200);
  EXPECT_EQ(get_json(browser, origin_of(url) + "/stats")["authorizations"], 1);
}

}  // namespace
}  // namespace orvane::test
