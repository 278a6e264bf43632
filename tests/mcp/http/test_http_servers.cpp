// The protocol session over streamable HTTP against real MCP servers: the
// SDK's server in JSON and event-stream mode, server-everything, and the
// bundled example server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcp/http/http_transport.hpp"
#include "mcp/session/protocol_session.hpp"
#include "tests/support/node_servers.hpp"
#include "tests/support/proc_counts.hpp"

namespace {

using orvane::json;
using orvane::mcp::CallToolResult;
using orvane::mcp::MCPClientConfig;
using orvane::mcp::MCPError;
using orvane::mcp::ToolDefinition;
using orvane::mcp::detail::HttpTransport;
using orvane::mcp::detail::ProtocolSession;
using orvane::test::NodeHttpServer;
using orvane::test::NodeServerKind;

// Checks handshake, listing and tool calls over HTTP with servers that run as processes of their
// own. `connect` stacks the two layers, an HttpTransport with default settings inside a
// ProtocolSession, and hands them out behind one shared pointer. The tests declare the server
// before the session, so the session is destroyed first and its peer is still there when it shuts
// down. Single checks block the test's thread, while the concurrent ones are coroutines that run
// when that thread runs their io_context.
std::shared_ptr<ProtocolSession> connect(const std::string& url) {
  return std::make_shared<ProtocolSession>(std::make_shared<HttpTransport>(url, MCPClientConfig{}));
}

// Keeps the order of the listing, so comparing with a vector checks the order of the tools as well
// as their presence.
std::vector<std::string> names(const std::vector<ToolDefinition>& tools) {
  std::vector<std::string> out;
  for (const auto& tool : tools) out.push_back(tool.name);
  return out;
}

// The parameter picks the way the server answers, so the expectations in the test body must hold
// for plain JSON and for event streams alike.
class SdkServer : public testing::TestWithParam<NodeServerKind> {};

TEST_P(SdkServer, HandshakePagedListingAndTypedCalls) {
  NodeHttpServer server(GetParam());
  auto session = connect(server.url());

  ASSERT_TRUE(session->initialize("orvane-test"));
  EXPECT_EQ(session->get_initialize_result().server_info.value("name", ""),
            "orvane-sdk-test-server");

  // Two tools a page: three pages, each request carrying the session id.
  const auto tools = session->get_tool_definitions();
  EXPECT_EQ(names(tools),
            (std::vector<std::string>{"echo", "add", "fail", "bad_output", "progress"}));

  json sum_args = {{"a", 2}, {"b", 3}};
  const CallToolResult sum = session->call_tool_result("add", sum_args);
  EXPECT_EQ(sum.structured_content, json({{"sum", 5}}));

  json text_args = {{"text", "hi"}};
  const CallToolResult echoed = session->call_tool_result("progress", text_args);
  EXPECT_EQ(echoed.content, json::parse(R"([{"type":"text","text":"hi"}])"))
      << "a notification before the answer is skipped";

  // Failures surface in three ways: a tool that fails returns a result with is_error set, a bad
  // output throws a runtime_error, and an unknown tool throws MCPError.
  const CallToolResult failed = session->call_tool_result("fail", json::object());
  EXPECT_TRUE(failed.is_error);
  EXPECT_THROW(session->call_tool_result("bad_output", json::object()), std::runtime_error);
  EXPECT_THROW(session->call_tool("no_such_tool", json::object()), MCPError);

  // Concurrent calls on one session, from coroutines on one context.
  asio::io_context context;
  std::vector<std::future<json>> calls;
  const std::string echo = "echo";
  std::vector<json> arguments;
  // Filled completely before the first call is made: a vector that grew in between would move
  // elements that a suspended call may still refer to.
  for (int i = 0; i < 16; ++i) arguments.push_back(json{{"text", std::to_string(i)}});
  for (const json& args : arguments)
    calls.push_back(
        asio::co_spawn(context, session->call_tool_async(echo, args), asio::use_future));
  // The calls make progress only inside run(), which returns once the 16 are done. Calling get()
  // before it would block this thread for good.
  context.run();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(calls[i].get()["content"][0]["text"], std::to_string(i));
  session->shutdown();
}

// The generated name becomes part of the test's name, so to_string must give distinct names of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(HttpTransport, SdkServer,
                         testing::Values(NodeServerKind::SdkJson, NodeServerKind::SdkEventStream),
                         [](const auto& info) { return orvane::test::to_string(info.param); });

TEST(HttpTransportServers, EverythingServerListsAndCallsItsTools) {
  NodeHttpServer server(NodeServerKind::Everything);
  auto session = connect(server.url());
  const auto tools = session->get_tool_definitions();
  EXPECT_GE(tools.size(), 10u);
  json echo_args = {{"message", "hello"}};
  const CallToolResult echoed = session->call_tool_result("echo", echo_args);
  EXPECT_NE(echoed.content.dump().find("hello"), std::string::npos) << echoed.content.dump();
  json sum_args = {{"a", 2}, {"b", 40}};
  const CallToolResult sum = session->call_tool_result("get-sum", sum_args);
  EXPECT_NE(sum.content.dump().find("42"), std::string::npos) << sum.content.dump();
  session->shutdown();
}

TEST(HttpTransportServers, BundledExampleServer) {
  // Port 0 lets the system choose a free port, so the address to connect to has to come from
  // server.url().
  orvane::test::ListeningServer server({ORVANE_EXAMPLE_SERVER, "--http", "127.0.0.1:0"});
  auto session = connect(server.url());
  EXPECT_EQ(names(session->get_tool_definitions()), (std::vector<std::string>{"add", "echo"}));
  json sum_args = {{"a", 2}, {"b", 3}};
  EXPECT_EQ(session->call_tool_result("add", sum_args).structured_content, json({{"sum", 5.0}}));
  session->shutdown();
}

// Sockets of this process, whatever they are connected to.
std::size_t socket_count() {
  std::size_t sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // readlink adds no terminator, so the view is built from the returned length. A link that
    // cannot be read gives -1 and is not counted.
    char target[64] = "";
    const auto length = ::readlink(entry.path().c_str(), target, sizeof target - 1);
    if (length > 0 && std::string_view(target, length).starts_with("socket:")) ++sockets;
  }
  return sockets;
}

// Calls in flight open keep-alive connections on the process's shared engine; once the last
// session is shut down nobody will use them, and they are closed.
TEST(HttpTransportServers, KeepAliveConnectionsCloseWithTheLastSession) {
  orvane::test::ListeningServer server({ORVANE_EXAMPLE_SERVER, "--http", "127.0.0.1:0"});
  const std::size_t before = socket_count();
  auto session = connect(server.url());
  session->get_tool_definitions();
  asio::io_context context;
  int answered = 0;
  for (int i = 0; i < 32; ++i) {
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          json args = {{"a", 2}, {"b", 3}};
          const CallToolResult sum = co_await session->call_tool_result_async("add", args);
          answered += sum.structured_content == json({{"sum", 5}});
        },
        asio::detached);
  }
  // Returns early when the calls are done. A call that hangs or throws is simply missing from
  // `answered`, which needs no atomic because this thread alone runs the context.
  context.run_for(std::chrono::seconds(30));
  EXPECT_EQ(answered, 32);
  // Without this check the one after shutdown could pass with no connection ever having been
  // opened.
  EXPECT_GT(socket_count(), before);
  session->shutdown();
  EXPECT_TRUE(
      orvane::test::eventually([&] { return socket_count() <= before; }, std::chrono::seconds(5)))
      << socket_count() << " sockets open, " << before << " before the session";
}

}  // namespace
