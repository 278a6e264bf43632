// The handshake and tool operations end to end over the stdio transport,
// against a real child process (ops_test_server).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "mcp/session/protocol_session.hpp"
#include "mcp/stdio/stdio_transport.hpp"
#include "tests/support/failure_of.hpp"

namespace orvane::mcp::detail {
namespace {

std::shared_ptr<ProtocolSession> start_server(std::vector<std::string> options = {}) {
  options.insert(options.begin(), ORVANE_OPS_TEST_SERVER);
  return std::make_shared<ProtocolSession>(StdioTransport::spawn(options));
}

std::vector<std::string> names(const std::vector<ToolDefinition>& tools) {
  std::vector<std::string> out;
  for (const ToolDefinition& tool : tools) out.push_back(tool.name);
  return out;
}

using orvane::test::failure_of;

template <class F>
void expect_protocol_error(F&& f) {
  try {
    f();
    ADD_FAILURE() << "no exception";
  } catch (const MCPTransportError& e) {
    EXPECT_EQ(e.failure(), MCPFailure::Protocol) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("MCP ", 0), 0u) << e.what();
  }
}

TEST(OperationsOverStdio, HandshakePagingAndTypedCalls) {
  auto session = start_server();
  EXPECT_TRUE(session->initialize("e2e"));
  EXPECT_EQ(session->get_initialize_result().server_info["name"], "ops-test-server");
  EXPECT_EQ(session->get_initialize_result().protocol_version, "2025-11-25");

  // Three pages, joined in order.
  EXPECT_EQ(names(session->get_tool_definitions()),
            (std::vector<std::string>{"sum", "plain", "fail", "broken"}));

  const json arguments = {{"a", 2}, {"b", 3}};
  EXPECT_EQ(session->call_tool_result("sum", arguments).structured_content, (json{{"sum", 5}}));
  EXPECT_TRUE(session->call_tool_result("plain", arguments).structured_content.is_null());
  EXPECT_EQ(failure_of([&] { session->call_tool_result("broken", arguments); }),
            "MCP structuredContent at $ /sum has the wrong JSON type");

  // The coroutine form on a caller's own context.
  const std::string sum = "sum";  // outlives the lazy coroutine
  asio::io_context context;
  json structured;
  asio::co_spawn(context, session->call_tool_result_async(sum, arguments),
                 [&](std::exception_ptr e, CallToolResult result) {
                   EXPECT_FALSE(e);
                   structured = result.structured_content;
                 });
  context.run();
  EXPECT_EQ(structured, (json{{"sum", 5}}));

  session->shutdown();
  EXPECT_EQ(failure_of([&] { session->call_tool("sum", arguments); }),
            "MCP client has been shut down");
}

// A server whose advertised schema, and the value it answers with, nest far
// deeper than anything real. The host gets exceptions; it must not crash.
TEST(OperationsOverStdio, DeepSchemaAndValueFromTheServer) {
  {
    // Beyond what the transport parses: the listing and the call are refused.
    auto session = start_server({"--deep=100000"});
    expect_protocol_error([&] { session->get_tool_definitions(); });
    expect_protocol_error([&] { session->call_tool_result("deep", json::object()); });
    session->shutdown();
  }
  {
    // Parsed, but nested beyond what validation follows.
    auto session = start_server({"--deep=300"});
    EXPECT_EQ(names(session->get_tool_definitions()),
              (std::vector<std::string>{"sum", "plain", "fail", "broken", "deep"}));
    EXPECT_EQ(failure_of([&] {
                session->call_tool_result("deep", json::object());
              }).rfind("MCP outputSchema nesting exceeds 256 levels at $ /", 0),
              0u);
    session->shutdown();
  }
}

}  // namespace
}  // namespace orvane::mcp::detail
