// Clients that cannot reach a working server fail at once with the library's
// message, and give back every thread, descriptor and child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "mcp/client.hpp"
#include "tests/interop/peers.hpp"
#include "tests/support/node_servers.hpp"

namespace orvane::interop {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

// Lists the tools of a stdio server started from `argv`; returns what the
// server wrote on standard error.
std::string list_stdio_tools(std::vector<std::string> argv) {
  mcp::StdioClientConfig config;
  config.argv = std::move(argv);
  mcp::MCPClient client(std::move(config));
  const std::string failure = failure_of([&] { client.get_tool_definitions(); });
  throw std::runtime_error(failure + "\nstderr: " + client.captured_stderr());
}

TEST(InteropFailures, AreClearAndLeaveNothingBehind) {
  const ProcessResources start = resources_after_warm_up(Peer::SdkHttpJson);
  const std::string nowhere = closed_url();
  const std::string not_served = origin(Peer::SdkHttpJson) + "/elsewhere";
  const std::vector<std::string> exits_at_once = {test::node_program(),
                                                  test::sdk_test_server_script()};
  // The child is gone before the first request: the call names how it ended,
  // whether its end of file or the broken pipe of the first write comes
  // first. Repeated, as the two race.
  const auto server_gone = StartsWith("MCP stdio server exited with status 2 before answering");
  struct Case {
    const char* what;
    std::function<void()> run;
    testing::Matcher<std::string> message;
    int repeat = 1;
  } cases[] = {
      {"URL without a host", [] { mcp::MCPClient client("http:///mcp"); },
       "invalid HTTP endpoint authority"},
      {"URL with a port but no host", [] { mcp::MCPClient client("http://:8080/mcp"); },
       "HTTP endpoint host is empty"},
      {"URL tool without a host",
       [] { mcp::MCPTool("http:///mcp", "echo", "", json::object()).execute(json::object()); },
       "invalid HTTP endpoint authority"},
      {"nothing listens at the URL", [&] { mcp::MCPClient(nowhere).get_tool_definitions(); },
       StartsWith("MCP HTTP request failed: Couldn't connect to server")},
      {"URL tool where nothing listens",
       [&] { mcp::MCPTool(nowhere, "echo", "", json::object()).execute(json::object()); },
       StartsWith("MCP HTTP request failed: Couldn't connect to server")},
      {"path the server does not serve", [&] { mcp::MCPClient(not_served).get_tool_definitions(); },
       StartsWith("MCP error (HTTP 404) for " + not_served + "/mcp")},
      {"server command does not exist", [] { list_stdio_tools({"/nonexistent/mcp-server"}); },
       "MCP stdio cannot start '/nonexistent/mcp-server': No such file or directory"},
      {"server command not on PATH", [] { list_stdio_tools({"orvane-no-such-mcp-server"}); },
       "MCP stdio cannot start 'orvane-no-such-mcp-server': No such file or directory"},
      {"server exits at once", [&] { list_stdio_tools(exits_at_once); },
       testing::AllOf(server_gone,
                      HasSubstr("; its standard error ends: usage: sdk_test_server.mjs"),
                      HasSubstr("\nstderr: usage: sdk_test_server.mjs")),
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < c.repeat; ++i) {
      const auto began = std::chrono::steady_clock::now();
      EXPECT_THAT(failure_of(c.run), c.message);
      EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    }
    EXPECT_TRUE(back_to(start));
  }
}

}  // namespace
}  // namespace orvane::interop
