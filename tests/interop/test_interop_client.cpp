// The public client, its tools and the hook transports against real MCP
// servers from npm, over every transport each offers: listing, typed calls
// and output schemas, tool errors, the tools' lifetime, URL tools and hook
// requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "hooks/json_rpc_transport.hpp"
#include "interfaces/run_sync.hpp"
#include "mcp/client.hpp"
#include "tests/interop/peers.hpp"
#include "tests/support/http_post.hpp"

namespace orvane::interop {
namespace {

using namespace std::chrono_literals;
using mcp::CallToolResult;
using mcp::MCPTool;
using mcp::ToolDefinition;
using testing::Contains;
using testing::StartsWith;

template <class T>
std::vector<std::string> names(const std::vector<T>& tools) {
  std::vector<std::string> out;
  for (const auto& tool : tools) {
    if constexpr (std::is_same_v<T, ToolDefinition>) {
      out.push_back(tool.name);
    } else {
      out.push_back(tool->get_name());
    }
  }
  return out;
}

MCPTool& tool_named(const std::vector<std::unique_ptr<Tool>>& tools, const std::string& name) {
  const auto it = std::find_if(tools.begin(), tools.end(),
                               [&](const auto& tool) { return tool->get_name() == name; });
  if (it == tools.end()) throw std::runtime_error("no tool named " + name);
  return dynamic_cast<MCPTool&>(**it);
}

// Runs the tool's coroutine form, as the engine does. (Not with use_future:
// its failure path starts Asio's process-wide system thread pool, which would
// count as threads left behind.)
std::string execute_async(MCPTool& tool, const json& arguments) {
  asio::io_context context;
  std::string text;
  std::exception_ptr failure;
  asio::co_spawn(context, tool.execute_async(arguments),
                 [&](std::exception_ptr error, std::string value) {
                   failure = error;
                   text = std::move(value);
                 });
  context.run();
  if (failure) std::rethrow_exception(failure);
  return text;
}

// Runs the tool once per argument value, all calls in flight at once on one
// thread; returns each call's text or failure message, in argument order.
std::vector<std::string> execute_all_at_once(MCPTool& tool, const std::vector<json>& arguments) {
  asio::io_context context;
  std::vector<std::string> outcomes(arguments.size());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    asio::co_spawn(context, tool.execute_async(arguments[i]),
                   [&outcomes, i](std::exception_ptr error, std::string text) {
                     outcomes[i] = error ? failure_of([&] { std::rethrow_exception(error); })
                                         : std::move(text);
                   });
  }
  context.run();
  return outcomes;
}

class Interop : public testing::TestWithParam<Peer> {
 protected:
  const ServerFacts& server() const { return facts(GetParam()); }
};

TEST_P(Interop, EveryListedToolDefinitionParses) {
  mcp::MCPClient client = connect(GetParam());
  std::vector<ToolDefinition> walked;
  std::size_t pages = 0;
  std::optional<std::string> cursor;
  do {
    mcp::ListToolsPage page = client.list_tools(cursor);
    walked.insert(walked.end(), page.tools.begin(), page.tools.end());
    cursor = page.next_cursor;
  } while (++pages < 100 && cursor);
  EXPECT_EQ(pages, server().pages);

  const std::vector<ToolDefinition> definitions = client.get_tool_definitions();
  EXPECT_EQ(names(definitions), names(walked));
  EXPECT_GE(definitions.size(), server().least_tools);
  for (const std::string& name : server().some_tools)
    EXPECT_THAT(names(definitions), Contains(name));
  for (const ToolDefinition& tool : definitions) {
    SCOPED_TRACE(tool.name);
    EXPECT_FALSE(tool.name.empty());
    EXPECT_EQ(tool.raw.at("name"), tool.name);
    EXPECT_EQ(tool.input_schema, tool.raw.at("inputSchema"));
    EXPECT_EQ(tool.input_schema.value("type", ""), "object");
    EXPECT_EQ(tool.output_schema, tool.raw.value("outputSchema", json()));
    EXPECT_EQ(tool.title, tool.raw.value("title", ""));
    EXPECT_EQ(tool.annotations, tool.raw.value("annotations", json::object()));
  }

  const std::vector<std::unique_ptr<Tool>> tools = client.get_tools();
  ASSERT_EQ(names(tools), names(definitions));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const ToolSpec spec = tools[i]->get_definition();
    EXPECT_EQ(spec.description, definitions[i].description);
    EXPECT_EQ(spec.parameters, definitions[i].input_schema);
  }

  const mcp::InitializeResult info = client.get_initialize_result();
  EXPECT_EQ(info.server_info.value("name", ""), server().name);
  EXPECT_EQ(info.protocol_version, "2025-11-25");
}

TEST_P(Interop, TypedCallsAreCheckedAgainstOutputSchemas) {
  mcp::MCPClient client = connect(GetParam());
  const std::vector<std::unique_ptr<Tool>> tools = client.get_tools();
  std::vector<std::string> with_schema;
  for (const auto& tool : tools) {
    if (!dynamic_cast<MCPTool&>(*tool).definition().output_schema.is_null())
      with_schema.push_back(tool->get_name());
  }
  const ToolCall& typed = server().typed;
  ASSERT_THAT(with_schema, Contains(typed.tool));
  if (!is_sdk(GetParam())) {
    EXPECT_EQ(tool_named(tools, typed.tool).definition().output_schema.value("$schema", ""),
              "http://json-schema.org/draft-07/schema#");
  }

  const CallToolResult result = client.call_tool_result(typed.tool, typed.arguments);
  EXPECT_FALSE(result.is_error);
  EXPECT_TRUE(result.structured_content.is_object()) << result.raw.dump();
  EXPECT_THAT(mcp::render_tool_text(result), StartsWith(typed.text));
  MCPTool& typed_tool = tool_named(tools, typed.tool);
  EXPECT_TRUE(typed_tool.execute_result(typed.arguments).structured_content.is_object());
  EXPECT_THAT(execute_async(typed_tool, typed.arguments), StartsWith(typed.text));

  const ToolCall echo = server().echo();
  const CallToolResult echoed = client.call_tool_result(echo.tool, echo.arguments);
  EXPECT_TRUE(echoed.structured_content.is_null());
  EXPECT_EQ(mcp::render_tool_text(echoed), echo.text);
  EXPECT_EQ(execute_async(tool_named(tools, echo.tool), echo.arguments), echo.text);

  // Calls in flight together each get their own answer (server-everything
  // answers over stdio out of order).
  std::vector<json> arguments;
  std::vector<std::string> texts;
  for (int i = 0; i < 16; ++i) {
    const ToolCall call = server().echo("call " + std::to_string(i));
    arguments.push_back(call.arguments);
    texts.push_back(call.text);
  }
  EXPECT_EQ(execute_all_at_once(tool_named(tools, echo.tool), arguments), texts);

  if (const std::string& broken = server().broken_tool; !broken.empty()) {
    const char* violation = "MCP structuredContent at $ /sum has the wrong JSON type";
    EXPECT_EQ(failure_of([&] { client.call_tool_result(broken, json::object()); }), violation);
    EXPECT_EQ(failure_of([&] { execute_async(tool_named(tools, broken), json::object()); }),
              violation);
    // The raw call does not validate.
    EXPECT_EQ(client.call_tool(broken, json::object())["structuredContent"]["sum"], "not a number");
  }
}

TEST_P(Interop, ToolErrorsReachExecuteAsyncAsItsException) {
  const ProcessResources start = resources_after_warm_up(GetParam());
  {
    mcp::MCPClient client = connect(GetParam());
    const std::vector<std::unique_ptr<Tool>> tools = client.get_tools();
    const ToolCall& failing = server().failing;
    MCPTool& tool = tool_named(tools, failing.tool);

    EXPECT_THAT(failure_of([&] { execute_async(tool, failing.arguments); }),
                StartsWith("MCP tool execution error: " + failing.text));
    const CallToolResult result = tool.execute_result(failing.arguments);
    EXPECT_TRUE(result.is_error);
    EXPECT_THAT(mcp::render_tool_text(result), StartsWith(failing.text));

    // Calling a tool that is not listed is an error of the server's choosing.
    const std::string unknown = failure_of([&] {
      const CallToolResult answer = client.call_tool_result("no_such_tool", json::object());
      if (answer.is_error) throw std::runtime_error(mcp::render_tool_text(answer));
    });
    EXPECT_EQ(unknown, server().unknown_text);
  }
  EXPECT_TRUE(back_to(start));
}

TEST_P(Interop, ToolsOutliveTheirClientButNotItsShutdown) {
  const ProcessResources start = resources_after_warm_up(GetParam());
  const ToolCall echo = server().echo();
  {
    std::vector<std::unique_ptr<Tool>> kept;
    {
      mcp::MCPClient client = connect(GetParam());
      kept = client.get_tools();
    }
    MCPTool& kept_echo = tool_named(kept, echo.tool);
    EXPECT_EQ(kept_echo.execute(echo.arguments), echo.text);

    mcp::MCPClient client = connect(GetParam());
    const std::vector<std::unique_ptr<Tool>> tools = client.get_tools();
    client.shutdown();
    MCPTool& shut_echo = tool_named(tools, echo.tool);
    EXPECT_EQ(failure_of([&] { execute_async(shut_echo, echo.arguments); }),
              "MCP client has been shut down");
    EXPECT_EQ(failure_of([&] { shut_echo.execute_result(echo.arguments); }),
              "MCP client has been shut down");
    // Another session is not affected.
    EXPECT_EQ(execute_async(kept_echo, echo.arguments), echo.text);
  }
  EXPECT_TRUE(back_to(start));
}

TEST_P(Interop, HookRequestsComeBackAsResponseEnvelopes) {
  auto client = std::make_shared<mcp::MCPClient>(connect(GetParam()));
  client->initialize("orvane-interop");
  mcp::StdioJsonRpcTransport stdio_hooks(client);
  mcp::HttpJsonRpcTransport http_hooks(client);
  const ToolCall echo = server().echo();

  for (RpcTransport* hooks : std::initializer_list<RpcTransport*>{&stdio_hooks, &http_hooks}) {
    const auto request = [&](const json& message) {
      RpcRequest hook{message.dump(), std::chrono::steady_clock::now() + 20s, nullptr};
      return json::parse(async::run_sync<std::string>(hooks->request_async(std::move(hook))));
    };
    const json call = {{"jsonrpc", "2.0"},
                       {"id", "hook-1"},
                       {"method", "tools/call"},
                       {"params", {{"name", echo.tool}, {"arguments", echo.arguments}}}};
    const json answered = request(call);
    EXPECT_EQ(answered.size(), 3u) << answered.dump();
    EXPECT_EQ(answered["jsonrpc"], "2.0");
    EXPECT_EQ(answered["id"], "hook-1");
    EXPECT_EQ(answered["result"]["content"][0]["text"], echo.text) << answered.dump();

    const json unknown = {
        {"jsonrpc", "2.0"}, {"id", "hook-2"}, {"method", "no/such"}, {"params", json::object()}};
    EXPECT_EQ(request(unknown),
              json::parse(R"({"jsonrpc":"2.0","id":"hook-2","error":)"
                          R"({"code":-32000,"message":"MCP JSON-RPC error: Method not found"}})"));
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, Interop, testing::ValuesIn(all_peers), PeerName());

class UrlTools : public testing::TestWithParam<Peer> {};

// What the SDK test server counts: sessions handed out, handshakes completed.
json server_stats(Peer peer) {
  return json::parse(test::http_request("GET", origin(peer) + "/stats", {}).body);
}

TEST_P(UrlTools, EveryRunIsAHandshakeOnAConnectionOfItsOwn) {
  const Peer peer = GetParam();
  const ToolCall& typed = facts(peer).typed;
  MCPTool tool(url(peer), typed.tool, "typed tool", json{{"type", "object"}});
  EXPECT_TRUE(tool.definition().output_schema.is_null());

  const std::optional<json> before =
      is_sdk(peer) ? std::optional(server_stats(peer)) : std::nullopt;
  EXPECT_THAT(tool.execute(typed.arguments), StartsWith(typed.text));
  EXPECT_THAT(execute_async(tool, typed.arguments), StartsWith(typed.text));
  if (before) {
    const json after = server_stats(peer);
    EXPECT_EQ(after["sessions"].get<int>() - (*before)["sessions"].get<int>(), 2) << after;
    EXPECT_EQ(after["handshakes"].get<int>() - (*before)["handshakes"].get<int>(), 2) << after;
  }

  // Calls in flight together open a session each.
  const std::vector<json> arguments(4, typed.arguments);
  const std::optional<json> before_together =
      is_sdk(peer) ? std::optional(server_stats(peer)) : std::nullopt;
  for (const std::string& text : execute_all_at_once(tool, arguments))
    EXPECT_THAT(text, StartsWith(typed.text));
  if (before_together) {
    const json after = server_stats(peer);
    EXPECT_EQ(after["sessions"].get<int>() - (*before_together)["sessions"].get<int>(), 4) << after;
  }

  // Without a path, the URL's path becomes "/mcp".
  const ToolCall& failing = facts(peer).failing;
  MCPTool failing_tool(origin(peer), failing.tool, "", json::object());
  EXPECT_THAT(failure_of([&] { execute_async(failing_tool, failing.arguments); }),
              StartsWith("MCP tool execution error: " + failing.text));
}

INSTANTIATE_TEST_SUITE_P(Peers, UrlTools, testing::ValuesIn(http_peers), PeerName());

}  // namespace
}  // namespace orvane::interop
