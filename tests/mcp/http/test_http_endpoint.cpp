// URL splitting, the request path rule and the header check.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "interfaces/async_http.hpp"
#include "mcp/http/http_transport.hpp"

namespace {

using orvane::async::split_async_endpoint;
using orvane::mcp::detail::request_path;
using orvane::mcp::detail::validate_headers;

struct SplitCase {
  std::string url;
  std::string host, port, path;
  bool tls;
  std::string target;  // request path; empty when the split must fail
  std::string error;
};

TEST(HttpEndpoint, SplitsUrlsAndDerivesTheRequestPath) {
  const SplitCase cases[] = {
      {"http://example.test:8080", "example.test", "8080", "", false, "/mcp", ""},
      {"HTTPS://example.test", "example.test", "443", "", true, "/mcp", ""},
      {"example.test:9/mcp", "example.test", "9", "/mcp", false, "/mcp", ""},
      {"http://[::1]:9000/base", "::1", "9000", "/base", false, "/base/mcp", ""},
      {"http://[fe80::1]", "fe80::1", "80", "", false, "/mcp", ""},
      {"http://host:/", "host", "80", "/", false, "/mcp", ""},
      {"http://host:08080/api/mcp", "host", "8080", "/api/mcp", false, "/api/mcp", ""},
      {"http://host/api/", "host", "80", "/api/", false, "/api/mcp", ""},
      {"http://host/x?k=v", "host", "80", "/x?k=v", false, "/x/mcp?k=v", ""},
      {"http://host/mcp?k=v", "host", "80", "/mcp?k=v", false, "/mcp?k=v", ""},
      {"http://host/?k=v", "host", "80", "/?k=v", false, "/mcp?k=v", ""},
      {"http://host/xmcp", "host", "80", "/xmcp", false, "/xmcp/mcp", ""},
      {"http://::1:80", "", "", "", false, "", "IPv6 HTTP endpoint hosts must use brackets"},
      {"http://host:0", "", "", "", false, "", "invalid HTTP endpoint port"},
      {"http://host:65536", "", "", "", false, "", "invalid HTTP endpoint port"},
      {"http://host:99999999999", "", "", "", false, "", "invalid HTTP endpoint port"},
      {"http://host:8o", "", "", "", false, "", "invalid HTTP endpoint port"},
      {"http://host:+80", "", "", "", false, "", "invalid HTTP endpoint port"},
      {"http://[::1]x", "", "", "", false, "", "invalid HTTP endpoint port"},
      {"http://[::1]:", "", "", "", false, "", "invalid HTTP endpoint port"},
      {"http://[::1", "", "", "", false, "", "invalid bracketed HTTP endpoint host"},
      {"http://user@host", "", "", "", false, "", "invalid HTTP endpoint authority"},
      {"http://", "", "", "", false, "", "invalid HTTP endpoint authority"},
      {"http://host?x=1", "", "", "", false, "",
       "HTTP endpoint base URL must not contain a query or fragment"},
      {"http://host/p#frag", "", "", "", false, "",
       "HTTP endpoint base URL must not contain a fragment"},
      {"ftp://host", "", "", "", false, "", "unsupported HTTP endpoint scheme"},
      {"://host", "", "", "", false, "", "unsupported HTTP endpoint scheme"},
      {"http://:80", "", "", "", false, "", "HTTP endpoint host is empty"},
      {"http://[]:80", "", "", "", false, "", "HTTP endpoint host is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (!c.error.empty()) {
      try {
        split_async_endpoint(c.url);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), c.error);
      }
      continue;
    }
    const auto endpoint = split_async_endpoint(c.url);
    EXPECT_EQ(endpoint.host, c.host);
    EXPECT_EQ(endpoint.port, c.port);
    EXPECT_EQ(endpoint.path, c.path);
    EXPECT_EQ(endpoint.tls, c.tls);
    EXPECT_EQ(request_path(endpoint.path), c.target);
  }
}

TEST(HttpEndpoint, PathAsGivenIsSentUnchanged) {
  const struct {
    const char* path;
    const char* completed;  // the default rule
    const char* as_given;
  } cases[] = {
      {"", "/mcp", "/"},
      {"/", "/mcp", "/"},
      {"/api/x", "/api/x/mcp", "/api/x"},
      {"/mcp/", "/mcp/mcp", "/mcp/"},
      {"/q?key=1", "/q/mcp?key=1", "/q?key=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(request_path(c.path), c.completed);
    EXPECT_EQ(request_path(c.path, true), c.as_given);
  }
}

TEST(HttpEndpoint, HeaderCheckRefusesLineBreaksAndEmptyNames) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_NO_THROW(validate_headers(Headers{{"X-Token", "a b:c"}, {"Accept", ""}}));
  for (const Headers& bad : {Headers{{"", "v"}}, Headers{{"X", "a\nb"}}, Headers{{"X", "a\rb"}},
                             Headers{{"X\n", "v"}}, Headers{{"ok", "v"}, {"X", "v\r\n"}}}) {
    try {
      validate_headers(bad);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "MCP header contains CR/LF or an empty name");
    }
  }
}

TEST(HttpEndpoint, SessionConstructionRejectsBadUrlsAndSendsNothing) {
  using orvane::mcp::MCPClientConfig;
  using orvane::mcp::detail::HttpTransport;
  EXPECT_THROW(HttpTransport("ftp://x", MCPClientConfig{}), std::invalid_argument);
  const HttpTransport session("http://127.0.0.1:1/api", MCPClientConfig{});
  EXPECT_EQ(session.target(), "/api/mcp");
  EXPECT_EQ(session.endpoint().port, "1");
}

}  // namespace
