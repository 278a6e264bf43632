// The pieces of the OAuth client that read untrusted text or make secrets: WWW-Authenticate,
// URLs and metadata, token responses, PKCE and ES256 client assertions.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <vector>

#include "interfaces/json.hpp"
#include "interfaces/mcp_types.hpp"
#include "mcp/auth/metadata.hpp"
#include "mcp/auth/oauth_url.hpp"
#include "mcp/auth/pkce.hpp"
#include "mcp/auth/token_store.hpp"
#include "mcp/auth/www_authenticate.hpp"

namespace orvane::test {
namespace {

using namespace orvane::mcp::detail;
using Params = std::vector<std::pair<std::string, std::string>>;

struct ChallengeCase {
  const char* name;
  const char* header;
  std::vector<AuthChallenge> expected;
};

TEST(WwwAuthenticate, ParsesChallengeLists) {
  const std::vector<ChallengeCase> cases = {
      {"bearer_with_metadata",
       R"(Bearer resource_metadata="https://mcp.example/.well-known/oauth-protected-resource", scope="a b")",
       {{"bearer",
         "",
         {{"resource_metadata", "https://mcp.example/.well-known/oauth-protected-resource"},
          {"scope", "a b"}}}}},
      {"several_challenges",
       R"(Basic realm="x, y", Bearer error="insufficient_scope", scope="files:read", DPoP algs="ES256")",
       {{"basic", "", {{"realm", "x, y"}}},
        {"bearer", "", {{"error", "insufficient_scope"}, {"scope", "files:read"}}},
        {"dpop", "", {{"algs", "ES256"}}}}},
      {"any_case_and_tokens",
       "bEaReR SCOPE=\"a\", Error=invalid_token",
       {{"bearer", "", {{"scope", "a"}, {"error", "invalid_token"}}}}},
      {"escapes",
       R"(Bearer error_description="say \"hi\" \\ \ok")",
       {{"bearer", "", {{"error_description", R"(say "hi" \ ok)"}}}}},
      {"token68_then_params",
       "Negotiate abc+/9==, Bearer scope=\"s\"",
       {{"negotiate", "abc+/9==", {}}, {"bearer", "", {{"scope", "s"}}}}},
      {"empty_elements_and_blanks",
       " , Bearer realm = \"r\" ,, Basic",
       {{"bearer", "", {{"realm", "r"}}}, {"basic", "", {}}}},
      {"scheme_only", "Bearer", {{"bearer", "", {}}}},
  };
  for (const ChallengeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<AuthChallenge> parsed = parse_www_authenticate(c.header);
    ASSERT_EQ(parsed.size(), c.expected.size());
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      EXPECT_EQ(parsed[i].scheme, c.expected[i].scheme);
      EXPECT_EQ(parsed[i].token68, c.expected[i].token68);
      EXPECT_EQ(parsed[i].params, c.expected[i].params);
    }
  }
}

TEST(WwwAuthenticate, RefusesMalformedValues) {
  const std::vector<std::string> malformed = {
      "",
      "   ,  ",
      R"(Bearer scope="unterminated)",
      "Bearer a=b=c",
      R"(Bearer scope="a", scope="b")",  // ambiguous repeat
      R"(=x)",
      "Bearer scope=\"a\x01\"",  // control character
      R"(Bearer realm="x" junk)",
      R"(Bearer scope="a\)",
      "Bearer\x7f",
      std::string("Bearer realm=\"") + std::string(max_www_authenticate_bytes, 'a') + "\"",
  };
  for (const std::string& value : malformed) {
    SCOPED_TRACE(value.substr(0, 60));
    try {
      parse_www_authenticate(value);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(std::string(e.what()).substr(0, 43).c_str(),
                   "MCP WWW-Authenticate header is malformed at");
    }
    EXPECT_FALSE(bearer_challenge(value).has_value());
  }
}

TEST(WwwAuthenticate, BearerChallengeTakesTheBearerOne) {
  const auto bearer = bearer_challenge(
      R"(Basic realm="r", Bearer error="insufficient_scope", scope="a b", resource_metadata="https://m/x")");
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->error, "insufficient_scope");
  EXPECT_EQ(bearer->scope, "a b");
  EXPECT_EQ(bearer->resource_metadata, "https://m/x");
  EXPECT_FALSE(bearer_challenge(R"(Basic realm="r")").has_value());
}

TEST(OAuthUrls, WellKnownLocationsInTheProtocolsOrder) {
  using Urls = std::vector<std::string>;
  EXPECT_EQ(resource_metadata_urls("https://Mcp.Example.com/public/mcp#frag"),
            (Urls{"https://mcp.example.com/.well-known/oauth-protected-resource/public/mcp",
                  "https://mcp.example.com/.well-known/oauth-protected-resource"}));
  EXPECT_EQ(resource_metadata_urls("https://mcp.example.com:443/"),
            (Urls{"https://mcp.example.com/.well-known/oauth-protected-resource"}));
  EXPECT_EQ(auth_server_metadata_urls("https://auth.example.com/tenant1"),
            (Urls{"https://auth.example.com/.well-known/oauth-authorization-server/tenant1",
                  "https://auth.example.com/.well-known/openid-configuration/tenant1",
                  "https://auth.example.com/tenant1/.well-known/openid-configuration"}));
  EXPECT_EQ(auth_server_metadata_urls("http://127.0.0.1:8080/"),
            (Urls{"http://127.0.0.1:8080/.well-known/oauth-authorization-server",
                  "http://127.0.0.1:8080/.well-known/openid-configuration"}));
}

TEST(OAuthUrls, ResourceMatchesOnlyThisServer) {
  struct Case {
    const char* resource;
    const char* server;
    bool covers;
  };
  const std::vector<Case> cases = {
      {"https://mcp.example.com/mcp", "https://mcp.example.com/mcp", true},
      {"HTTPS://MCP.Example.COM/mcp", "https://mcp.example.com/mcp", true},
      {"https://mcp.example.com/mcp#x", "https://mcp.example.com:443/mcp", true},
      {"https://mcp.example.com/", "https://mcp.example.com", true},
      {"https://mcp.example.com", "https://mcp.example.com/mcp", true},
      {"https://mcp.example.com/public", "https://mcp.example.com/public/mcp", true},
      {"https://mcp.example.com/mc", "https://mcp.example.com/mcp", false},
      {"https://mcp.example.com/mcp/deeper", "https://mcp.example.com/mcp", false},
      {"https://other.example.com/mcp", "https://mcp.example.com/mcp", false},
      {"https://mcp.example.com:8443/mcp", "https://mcp.example.com/mcp", false},
      {"http://mcp.example.com/mcp", "https://mcp.example.com/mcp", false},
      {"mcp.example.com/mcp", "https://mcp.example.com/mcp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.resource) + " for " + c.server);
    EXPECT_EQ(resource_covers(c.resource, c.server), c.covers);
  }
}

TEST(OAuthUrls, ParsingAndTransportSecurity) {
  for (const char* bad : {"ftp://x/", "//x/", "https://user@x/", "https://x:0/", "https://x:99999/",
                          "https://[::1/", "https:///path", "https://x /"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_oauth_url(bad, "URL"), std::invalid_argument);
  }
  struct Case {
    const char* url;
    bool secure;
  };
  for (const Case& c : std::vector<Case>{{"https://auth.example.com/x", true},
                                         {"http://127.0.0.1:9/cb", true},
                                         {"http://127.1.2.3/cb", true},
                                         {"http://localhost:8/cb", true},
                                         {"http://[::1]:8/cb", true},
                                         {"http://auth.example.com/x", false},
                                         {"http://127.0.0.1.evil.example/x", false},
                                         {"http://[::2]/x", false}}) {
    SCOPED_TRACE(c.url);
    const OAuthUrl url = parse_oauth_url(c.url, "URL");
    if (c.secure) {
      EXPECT_NO_THROW(require_secure_url(url, "endpoint"));
    } else {
      EXPECT_THROW(require_secure_url(url, "endpoint"), std::invalid_argument);
    }
  }
  const Params pairs{{"redirect_uri", "http://127.0.0.1:9/cb?a=1&b=2"}, {"scope", "a b+c"}};
  EXPECT_EQ(form_encode(pairs),
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb%3Fa%3D1%26b%3D2&scope=a%20b%2Bc");
  EXPECT_EQ(parse_query(form_encode(pairs)), pairs);
  EXPECT_EQ(parse_query("code=a+b&&state=%7E&flag"),
            (Params{{"code", "a b"}, {"state", "~"}, {"flag", ""}}));
  EXPECT_THROW(parse_query("state=%zz"), std::invalid_argument);
}

struct TokenCase {
  const char* name;
  std::string body;
  const char* error;  // nullptr: accepted
};

TEST(OAuthDocuments, TokenResponsesAreCheckedAndNeverQuoted) {
  const std::string secret = "SECRET-TOKEN-VALUE";
  const std::vector<TokenCase> cases = {
      {"bearer", R"({"access_token":")" + secret + R"(","token_type":"bearer","expires_in":"60"})",
       nullptr},
      {"other_type", R"({"access_token":")" + secret + R"(","token_type":"mac"})",
       "MCP token response is malformed: token_type is \"mac\", not Bearer"},
      {"no_token", R"({"token_type":"Bearer"})",
       "MCP token response is malformed: \"access_token\" is missing"},
      {"token_not_string", R"({"access_token":5,"token_type":"Bearer"})",
       "MCP token response is malformed: \"access_token\" is not a string"},
      {"negative_lifetime",
       R"({"access_token":")" + secret + R"(","token_type":"Bearer","expires_in":-5})",
       "MCP token response is malformed: \"expires_in\" is not a number of seconds"},
      {"padded", R"({"access_token":")" + secret + R"(==","token_type":"Bearer"})", nullptr},
      {"header_injection",
       R"({"access_token":")" + secret + R"(\r\nX-Injected: yes","token_type":"Bearer"})",
       "MCP token response is malformed: \"access_token\" holds characters a bearer token may "
       "not"},
      {"token_with_space", R"({"access_token":"a b","token_type":"Bearer"})",
       "MCP token response is malformed: \"access_token\" holds characters a bearer token may "
       "not"},
      {"only_padding", R"({"access_token":"==","token_type":"Bearer"})",
       "MCP token response is malformed: \"access_token\" holds characters a bearer token may "
       "not"},
      {"token_too_long",
       R"({"access_token":")" + std::string(max_oauth_token_bytes + 1, 'a') +
           R"(","token_type":"Bearer"})",
       "MCP token response is malformed: \"access_token\" is too long"},
      {"refresh_with_line_break",
       R"({"access_token":")" + secret + R"(","token_type":"Bearer","refresh_token":"r\n"})",
       "MCP token response is malformed: \"refresh_token\" holds characters a token may not"},
      {"scope_with_quote",
       R"({"access_token":")" + secret + R"(","token_type":"Bearer","scope":"a \"b"})",
       "MCP token response is malformed: \"scope\" is not a list of scope tokens"},
      {"scope_with_empty_token",
       R"({"access_token":")" + secret + R"(","token_type":"Bearer","scope":"a  b"})",
       "MCP token response is malformed: \"scope\" is not a list of scope tokens"},
      {"fractional_lifetime",
       R"({"access_token":")" + secret + R"(","token_type":"Bearer","expires_in":1.5})",
       "MCP token response is malformed: \"expires_in\" is not a number of seconds"},
      {"not_json", secret + "{", "MCP token response is malformed: not JSON"},
      {"array", "[1]", "MCP token response is malformed: not a JSON object"},
      {"too_deep", std::string(100, '[') + std::string(100, ']'),
       "MCP token response is malformed: not JSON"},
      {"too_large", std::string(max_oauth_body_bytes + 1, ' '),
       "MCP token response is malformed: larger than its limit"},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const TokenResponse token = parse_token_response(c.body);
      EXPECT_EQ(c.error, nullptr);
      EXPECT_EQ(token.access_token.substr(0, secret.size()), secret);
      if (std::string_view(c.name) == "bearer") {
        EXPECT_EQ(token.expires_in, 60);
      }
    } catch (const mcp::MCPTransportError& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.error);
      EXPECT_EQ(e.failure(), mcp::MCPFailure::Protocol);
    }
  }
}

TEST(OAuthDocuments, DpopTokensOnlyWhereAskedFor) {
  const std::string dpop = R"({"access_token":"t","token_type":"dpop"})";
  EXPECT_EQ(parse_token_response(dpop, true).token_type, "DPoP");
  EXPECT_EQ(parse_token_response(R"({"access_token":"t","token_type":"BEARER"})", true).token_type,
            "Bearer");
  try {
    parse_token_response(dpop);
    ADD_FAILURE() << "accepted";
  } catch (const mcp::MCPTransportError& e) {
    EXPECT_STREQ(e.what(), "MCP token response is malformed: token_type is \"dpop\", not Bearer");
  }
  EXPECT_THROW(parse_token_response(R"({"access_token":"t","token_type":"mac"})", true),
               mcp::MCPTransportError);
}

TEST(OAuthDocuments, MetadataFieldsAreTyped) {
  const AuthServerMetadata server = parse_auth_server_metadata(
      R"({"issuer":"https://a","token_endpoint":"https://a/t","code_challenge_methods_supported":["S256"],
          "client_id_metadata_document_supported":true,"unknown":{"x":[1,2]}})");
  EXPECT_EQ(server.code_challenge_methods_supported, std::vector<std::string>{"S256"});
  EXPECT_TRUE(server.client_id_metadata_document_supported);
  for (const char* bad :
       {R"({"token_endpoint":"https://a/t"})",
        R"({"issuer":"https://a","token_endpoint":"https://a/t","scopes_supported":"a"})",
        R"({"issuer":"https://a","token_endpoint":"https://a/t","scopes_supported":[1]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_auth_server_metadata(bad), mcp::MCPTransportError);
  }
  EXPECT_THROW(parse_resource_metadata(R"({"authorization_servers":["https://a"]})"),
               mcp::MCPTransportError);
  const OAuthErrorBody error =
      parse_oauth_error(R"({"error":"invalid_grant\u0007","error_description":"no"})");
  EXPECT_EQ(error.error, "invalid_grant\\x07");
}

TEST(Pkce, S256MatchesTheRfcExampleAndVerifiersAreFresh) {
  // As `openssl dgst -sha256 -binary | base64`, made URL-safe and unpadded, computes it.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mJ92K9T2Ha3Jrmm1TYXXzCFMAbW7Nk"),
            "clP-C1O22Gau-ypCv8TroGivf1G5P2yAs41pcTEjoQc");
  const PkcePair a = make_pkce();
  const PkcePair b = make_pkce();
  EXPECT_EQ(a.verifier.size(), 43u);
  EXPECT_EQ(a.verifier.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_EQ(a.challenge, pkce_challenge(a.verifier));
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

std::string base64url_decode(std::string_view text) {
  std::string padded(text);
  for (char& c : padded) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (padded.size() % 4) padded += '=';
  std::string out(padded.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(padded.data()),
                                static_cast<int>(padded.size()));
  out.resize(static_cast<std::size_t>(n) - (padded.size() - text.size()));
  return out;
}

// An ES256 JWS whose signature (after the second dot, at `second`) verifies with `key`.
void expect_es256_signature(EVP_PKEY* key, const std::string& jws, std::size_t second) {
  const std::string raw = base64url_decode(jws.substr(second + 1));
  ASSERT_EQ(raw.size(), 64u);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_size = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> verify(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const std::string input = jws.substr(0, second);
  EXPECT_EQ(EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, key), 1);
  EXPECT_EQ(EVP_DigestVerify(verify.get(), der, static_cast<std::size_t>(der_size),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  OPENSSL_free(der);
}

TEST(ClientAssertion, Es256SignatureVerifiesWithThePublicKey) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  ASSERT_TRUE(key);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
            1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  const std::string pem(data, static_cast<std::size_t>(size));

  const std::string jwt =
      es256_client_assertion(pem, "k1", "client-1", "https://as/token", 1700000000);
  const auto first = jwt.find('.');
  const auto second = jwt.find('.', first + 1);
  const json header = json::parse(base64url_decode(jwt.substr(0, first)));
  const json claims = json::parse(base64url_decode(jwt.substr(first + 1, second - first - 1)));
  EXPECT_EQ(header, (json{{"alg", "ES256"}, {"typ", "JWT"}, {"kid", "k1"}}));
  EXPECT_EQ(claims["iss"], "client-1");
  EXPECT_EQ(claims["sub"], "client-1");
  EXPECT_EQ(claims["aud"], "https://as/token");
  EXPECT_EQ(claims["exp"], 1700000300);

  expect_es256_signature(key.get(), jwt, second);

  // An RSA key, or text that is no key, is refused without quoting it.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> rsa_bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(rsa_bio.get(), rsa.get(), nullptr, nullptr, 0, nullptr, nullptr);
  const long rsa_size = BIO_get_mem_data(rsa_bio.get(), &data);
  for (const std::string& bad : {std::string(data, static_cast<std::size_t>(rsa_size)),
                                 std::string("-----BEGIN PRIVATE KEY-----\nSECRETPART\n")}) {
    try {
      es256_client_assertion(bad, "", "c", "a", 0);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "MCP private_key_jwt key is not an EC P-256 private key in PEM");
    }
  }
}

// A DPoP proof carries its public key and verifies with it; the claims name the request.
TEST(DpopProof, NamesTheRequestAndVerifiesWithItsOwnKey) {
  const std::string pem = make_p256_key_pem();
  const std::string proof =
      dpop_proof(pem, "POST", "https://rs.example/mcp", 1700000000, "tok", "n-1");
  const auto first = proof.find('.');
  const auto second = proof.find('.', first + 1);
  const json header = json::parse(base64url_decode(proof.substr(0, first)));
  const json claims = json::parse(base64url_decode(proof.substr(first + 1, second - first - 1)));
  EXPECT_EQ(header["typ"], "dpop+jwt");
  EXPECT_EQ(header["alg"], "ES256");
  EXPECT_EQ(header["jwk"]["kty"], "EC");
  EXPECT_EQ(header["jwk"]["crv"], "P-256");
  EXPECT_FALSE(header["jwk"].contains("d"));  // never the private part
  EXPECT_EQ(claims["htm"], "POST");
  EXPECT_EQ(claims["htu"], "https://rs.example/mcp");
  EXPECT_EQ(claims["iat"], 1700000000);
  EXPECT_EQ(claims["nonce"], "n-1");
  // ath is base64url(SHA-256(token)), the very computation of an S256 challenge.
  EXPECT_EQ(claims["ath"], pkce_challenge("tok"));
  EXPECT_EQ(claims["jti"].get<std::string>().size(), 22u);

  // Rebuild the public key from the jwk and check the signature with it.
  const std::string x = base64url_decode(header["jwk"]["x"].get<std::string>());
  const std::string y = base64url_decode(header["jwk"]["y"].get<std::string>());
  ASSERT_EQ(x.size() + y.size(), 64u);
  const std::string point = "\x04" + x + y;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("P-256"), 0),
      OSSL_PARAM_construct_octet_string("pub", const_cast<char*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw_key = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(context.get()), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(context.get(), &raw_key, EVP_PKEY_PUBLIC_KEY, params), 1);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw_key, EVP_PKEY_free);
  expect_es256_signature(key.get(), proof, second);

  // No ath or nonce when there is none; a key that is not one is refused without quoting it.
  const std::string bare = dpop_proof(pem, "GET", "https://rs.example/mcp", 0, "", "");
  const auto bare_first = bare.find('.');
  const json bare_claims = json::parse(base64url_decode(
      bare.substr(bare_first + 1, bare.find('.', bare_first + 1) - bare_first - 1)));
  EXPECT_FALSE(bare_claims.contains("ath"));
  EXPECT_FALSE(bare_claims.contains("nonce"));
  try {
    dpop_proof("-----BEGIN PRIVATE KEY-----\nSECRETPART\n", "GET", "https://a/", 0, "", "");
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "MCP DPoP key is not an EC P-256 private key in PEM");
  }
}

// The default store keeps one record per server URL, exactly as given, until it is forgotten.
TEST(InMemoryTokenStore, KeepsTokensPerServerUrl) {
  mcp::InMemoryTokenStore store;
  mcp::OAuthTokens first;
  first.access_token = "a1";
  first.refresh_token = "r1";
  mcp::OAuthTokens second;
  second.access_token = "a2";
  const std::string one = "https://one.example/mcp";
  const std::string two = "https://two.example/mcp";
  EXPECT_FALSE(store.load(one));
  store.save(one, first);
  store.save(two, second);
  ASSERT_TRUE(store.load(one));
  EXPECT_EQ(store.load(one)->refresh_token, "r1");
  EXPECT_FALSE(store.load("https://one.example/mcp/"));
  store.save(one, second);
  EXPECT_EQ(store.load(one)->access_token, "a2");
  store.forget(one);
  EXPECT_FALSE(store.load(one));
  EXPECT_EQ(store.load(two)->access_token, "a2");
}

}  // namespace
}  // namespace orvane::test
