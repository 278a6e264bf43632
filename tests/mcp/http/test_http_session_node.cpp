// The protocol session over streamable HTTP against the SDK's server from npm (scripts/setup.sh
// installs it): what only a real server shows, apart from the exact-bytes tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mcp/http/http_transport.hpp"
#include "mcp/session/protocol_session.hpp"
#include "tests/mcp/http/http_test_layout.hpp"
#include "tests/support/http_post.hpp"
#include "tests/support/node_servers.hpp"

namespace {

using orvane::json;
using orvane::mcp::MCPClientConfig;
using orvane::mcp::detail::HttpTransport;
using orvane::mcp::detail::ProtocolSession;

std::shared_ptr<ProtocolSession> protocol_session(const std::string& url) {
  return std::make_shared<ProtocolSession>(orvane::test::open_session(url));
}

// The SDK's server restarted on the same port forgets every session: calls in
// flight on the old session share one new handshake and each get their answer.
TEST(HttpProtocolSession, ServerRestartIsRecoveredWithOneNewSession) {
  using orvane::test::NodeHttpServer;
  using orvane::test::NodeServerKind;
  auto server = std::make_unique<NodeHttpServer>(NodeServerKind::SdkJson);
  const std::string url = server->url();
  const std::string port = url.substr(url.rfind(':') + 1, url.rfind('/') - url.rfind(':') - 1);
  auto session = protocol_session(url);
  json hello = {{"text", "before"}};
  EXPECT_EQ(session->call_tool("echo", hello)["content"][0]["text"], "before");

  server.reset();
  server = std::make_unique<NodeHttpServer>(NodeServerKind::SdkJson,
                                            std::vector<std::string>{"--port", port});
  ASSERT_EQ(server->url(), url);

  constexpr int callers = 4;
  std::vector<std::thread> threads;
  std::vector<std::string> texts(callers);
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      json args = {{"text", std::to_string(i)}};
      try {
        texts[i] = session->call_tool("echo", args)["content"][0]["text"];
      } catch (const std::exception& e) {
        texts[i] = e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < callers; ++i) EXPECT_EQ(texts[i], std::to_string(i));
  const json stats = json::parse(
      orvane::test::http_request("GET", url.substr(0, url.rfind('/')) + "/stats", {}).body);
  EXPECT_EQ(stats["handshakes"], 1) << stats.dump();
  session->shutdown();
}

}  // namespace
