// The Node MCP servers start, answer an initialize over HTTP and stdio, and
// are gone after stop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/http_post.hpp"
#include "tests/support/node_servers.hpp"
#include "tests/support/proc_counts.hpp"

namespace orvane::test {
namespace {

using nlohmann::json;

const std::string initialize_body =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"orvane","version":"0.1.0"}}})";

// The JSON-RPC message with id 1 from a JSON body or from an event stream's data lines.
json response_with_id_1(const HttpReply& reply) {
  if (reply.header("Content-Type").find("text/event-stream") == std::string::npos)
    return json::parse(reply.body);
  std::istringstream lines(reply.body);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("data:", 0) != 0) continue;
    const json message = json::parse(line.substr(5), nullptr, false);
    if (message.is_object() && message.value("id", 0) == 1) return message;
  }
  return json();
}

// Members of the group that outlived the child are reaped by init, a moment later.
bool process_group_gone(pid_t pid) {
  return eventually([pid] { return ::kill(-pid, 0) == -1 && errno == ESRCH; },
                    std::chrono::seconds(2));
}

class NodeHttpServers : public ::testing::TestWithParam<NodeServerKind> {};

TEST_P(NodeHttpServers, AnswerInitializeWithASessionAndAreGoneAfterStop) {
  NodeHttpServer server(GetParam());
  EXPECT_EQ(server.url().rfind("http://127.0.0.1:", 0), 0u) << server.url();
  EXPECT_NE(server.url().find("/mcp"), std::string::npos);

  const HttpReply reply = mcp_post(server.url(), initialize_body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string session_id = reply.header("Mcp-Session-Id");
  EXPECT_FALSE(session_id.empty());
  const bool json_mode = GetParam() == NodeServerKind::SdkJson;
  EXPECT_EQ(reply.header("Content-Type").find(json_mode ? "application/json" : "text/event-stream"),
            0u)
      << reply.header("Content-Type");
  const json response = response_with_id_1(reply);
  EXPECT_EQ(response["result"]["protocolVersion"], "2025-11-25") << reply.body;

  const HttpReply accepted = mcp_post(
      server.url(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session_id);
  EXPECT_EQ(accepted.status, 202);
  EXPECT_TRUE(accepted.body.empty());

  const pid_t pid = server.pid();
  server.stop();
  EXPECT_EQ(server.pid(), -1);
  EXPECT_TRUE(process_group_gone(pid));
}

INSTANTIATE_TEST_SUITE_P(Kinds, NodeHttpServers,
                         ::testing::Values(NodeServerKind::SdkJson, NodeServerKind::SdkEventStream,
                                           NodeServerKind::Everything),
                         [](const auto& info) { return std::string(to_string(info.param)); });

TEST(NodeStdioServers, AnswerInitializeThroughTheirArgv) {
  for (const auto& argv : {sdk_server_stdio_argv(), everything_stdio_argv()}) {
    SCOPED_TRACE(argv.at(1));
    ChildProcess child(argv, {}, true);
    child.write(initialize_body + "\n");
    json response;
    // Notifications may come first.
    for (int lines = 0; lines < 10 && !response.contains("result"); ++lines) {
      const json message = json::parse(child.read_line(std::chrono::seconds(15)));
      if (message.value("id", 0) == 1) response = message;
    }
    EXPECT_EQ(response["result"]["protocolVersion"], "2025-11-25");
    const pid_t pid = child.pid();
    child.stop();
    EXPECT_TRUE(process_group_gone(pid));
  }
}

TEST(NodeServerFixture, ReportsAChildThatExitsBeforeListening) {
  ChildProcess child({"/bin/sh", "-c", "echo no port for you >&2; exit 3"});
  try {
    child.read_line(std::chrono::seconds(5));
    FAIL() << "read_line returned";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("exited with status 3"), std::string::npos)
        << error.what();
    EXPECT_NE(std::string(error.what()).find("no port for you"), std::string::npos) << error.what();
  }
}

TEST(NodeServerFixture, StopsAChildThatIgnoresSigterm) {
  ChildProcess child({"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"});
  ASSERT_EQ(child.read_line(std::chrono::seconds(5)), "ready");
  const pid_t pid = child.pid();
  const auto start = std::chrono::steady_clock::now();
  child.stop(std::chrono::milliseconds(100));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(process_group_gone(pid));  // the shell's sleep as well
}

}  // namespace
}  // namespace orvane::test
