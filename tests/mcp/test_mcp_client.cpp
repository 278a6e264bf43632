// The public client and its tools end to end, against a real child process
// (ops_test_server), and the rendering of tool results.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "interfaces/run_sync.hpp"
#include "mcp/client.hpp"
#include "mcp/session/protocol_session.hpp"
#include "mcp/stdio/stdio_transport.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/session_layout.hpp"

namespace orvane::mcp {
namespace {

using time_point = std::chrono::steady_clock::time_point;

MCPClient start_client(std::vector<std::string> options = {}) {
  options.insert(options.begin(), ORVANE_OPS_TEST_SERVER);
  if (orvane::test::sessions_on_caller_executor)
    return MCPClient(orvane::test::plain_launch(std::move(options)));
  return MCPClient(std::move(options));
}

// The server's counters: how often each handshake and listing message arrived.
json server_stats(MCPClient& client) { return client.rpc_call("test/stats", json::object()); }

using orvane::test::failure_of;

std::vector<std::string> names(const std::vector<std::unique_ptr<Tool>>& tools) {
  std::vector<std::string> out;
  for (const auto& tool : tools) out.push_back(tool->get_name());
  return out;
}

CallToolResult result_of(const json& content, const json& structured, const json& raw) {
  CallToolResult result;
  result.content = content;
  result.structured_content = structured;
  result.raw = raw;
  return result;
}

TEST(RenderToolText, Table) {
  const json text_a = {{"type", "text"}, {"text", "a"}};
  const json text_b = {{"type", "text"}, {"text", "b"}};
  const json image = {{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}};
  const json structured = {{"x", 1}};
  const json raw = {{"content", json::array()}, {"note", "raw"}};
  struct Case {
    const char* what;
    CallToolResult result;
    int indent;
    std::string text;
  } cases[] = {
      {"texts around an image", result_of(json::array({text_a, image, text_b}), nullptr, raw), -1,
       "a\nb"},
      {"empty first text",
       result_of(json::array({{{"type", "text"}, {"text", ""}}, text_b}), nullptr, raw), -1, "b"},
      {"texts win over structured content", result_of(json::array({text_a}), structured, raw), -1,
       "a"},
      {"malformed elements skipped",
       result_of(
           json::array({5, {{"type", 7}, {"text", "x"}}, {{"type", "text"}, {"text", 9}}, text_b}),
           nullptr, raw),
       -1, "b"},
      {"no content, structured", result_of(json::array(), structured, raw), -1, R"({"x":1})"},
      {"structured, indented", result_of(json::array(), structured, raw), 2, "{\n  \"x\": 1\n}"},
      {"image only", result_of(json::array({image}), nullptr, raw), -1,
       json::array({image}).dump()},
      {"nothing at all", result_of(json::array(), nullptr, raw), -1, raw.dump()},
      {"content not an array", result_of(json::object(), nullptr, raw), -1, raw.dump()},
  };
  for (const Case& c : cases) EXPECT_EQ(render_tool_text(c.result, c.indent), c.text) << c.what;
}

TEST(MCPToolAdapter, SessionToolsExecuteValidateAndReportToolErrors) {
  MCPClient client = start_client();
  const std::vector<std::unique_ptr<Tool>> tools = client.get_tools();
  ASSERT_EQ(names(tools), (std::vector<std::string>{"sum", "plain", "fail", "broken"}));
  Tool& sum = *tools[0];
  Tool& fail = *tools[2];
  Tool& broken = *tools[3];

  const ToolSpec spec = sum.get_definition();
  EXPECT_EQ(spec.name, "sum");
  EXPECT_EQ(spec.description, "test tool sum");
  EXPECT_EQ(spec.parameters, (json{{"type", "object"}}));

  const json arguments = {{"a", 2}, {"b", 3}};
  EXPECT_EQ(sum.execute(arguments), "5");
  EXPECT_EQ(static_cast<MCPTool&>(sum).execute_result(arguments).structured_content,
            (json{{"sum", 5}}));

  // A tool-reported error: the text form throws, the typed form returns it.
  EXPECT_EQ(failure_of([&] { fail.execute(json::object()); }), "MCP tool execution error: boom");
  const CallToolResult failed = static_cast<MCPTool&>(fail).execute_result(json::object());
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(render_tool_text(failed), "boom");

  EXPECT_EQ(failure_of([&] { broken.execute(arguments); }),
            "MCP structuredContent at $ /sum has the wrong JSON type");
}

TEST(MCPToolAdapter, ToolsOutliveTheirClientButNotItsShutdown) {
  std::vector<std::unique_ptr<Tool>> kept;
  {
    MCPClient client = start_client();
    kept = client.get_tools();
  }
  const json arguments = {{"a", 1}, {"b", 1}};
  EXPECT_EQ(kept[0]->execute(arguments), "2");

  MCPClient client = start_client();
  std::vector<std::unique_ptr<Tool>> tools = client.get_tools();
  client.shutdown();
  EXPECT_EQ(failure_of([&] { tools[0]->execute(arguments); }), "MCP client has been shut down");
  EXPECT_EQ(failure_of([&] { client.get_tools(); }), "MCP client has been shut down");
}

TEST(MCPToolAdapter, UrlToolDefinitionComesFromItsConstructor) {
  const json schema = {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}};
  const MCPTool tool("http://127.0.0.1:9/mcp", "search", "finds things", schema);
  const ToolSpec spec = tool.get_definition();
  EXPECT_EQ(spec.name, "search");
  EXPECT_EQ(spec.description, "finds things");
  EXPECT_EQ(spec.parameters, schema);
  EXPECT_EQ(tool.get_name(), "search");
  EXPECT_EQ(tool.server_url(), "http://127.0.0.1:9/mcp");
  EXPECT_TRUE(tool.definition().output_schema.is_null());
  EXPECT_EQ(tool.definition().raw,
            (json{{"name", "search"}, {"description", "finds things"}, {"inputSchema", schema}}));
}

TEST(MCPClientFacade, GetToolsOnAServerWithoutToolsListsOnce) {
  MCPClient client = start_client({"--no-tools"});
  EXPECT_TRUE(client.get_tools().empty());
  EXPECT_EQ(server_stats(client)["tools/list"], 1);
}

TEST(MCPClientFacade, RawCallOnAFreshClientSkipsTheHandshake) {
  MCPClient client = start_client();
  const json stats = server_stats(client);
  EXPECT_EQ(stats["initialize"], 0);
  EXPECT_FALSE(client.is_initialized());
  EXPECT_EQ(failure_of([&] { client.get_initialize_result(); }),
            "MCP client has not been initialized");
}

// The kind and text of the MCPTransportError that `f` throws.
template <class F>
std::pair<MCPFailure, std::string> transport_failure_of(F&& f) {
  try {
    f();
  } catch (const MCPTransportError& e) {
    return {e.failure(), e.what()};
  }
  return {MCPFailure::Io, "<no MCPTransportError>"};
}

// The blocking raw call: its result, a JSON-RPC error, the deadline, and the
// token, cancelled before the call and from another thread while it blocks.
// None of it runs the handshake, and the session stays usable after each.
TEST(MCPClientFacade, BlockingRawCallAnswersAndHonoursItsBounds) {
  MCPClient client = start_client();
  const json params = {{"k", "v"}};
  EXPECT_EQ(client.rpc_call("test/echo", params), (json{{"params", params}}));
  try {
    client.rpc_call("no/such/method", json::object());
    ADD_FAILURE() << "no exception";
  } catch (const MCPError& e) {
    EXPECT_EQ(e.code(), -32601);
  }

  // The server answers one request at a time, so each slow one holds up the next.
  const json slow = {{"ms", 500}};
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };
  auto [kind, text] =
      transport_failure_of([&] { client.rpc_call("test/slow", slow, soon(), nullptr); });
  EXPECT_EQ(kind, MCPFailure::Timeout);
  EXPECT_EQ(text, "MCP RPC deadline elapsed");

  auto cancelled = std::make_shared<graph::CancelToken>();
  cancelled->cancel();
  std::tie(kind, text) = transport_failure_of(
      [&] { client.rpc_call("test/echo", params, time_point::max(), cancelled); });
  EXPECT_EQ(kind, MCPFailure::Cancelled);
  EXPECT_EQ(text, "MCP RPC cancelled");

  auto token = std::make_shared<graph::CancelToken>();
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token->cancel();
  });
  std::tie(kind, text) =
      transport_failure_of([&] { client.rpc_call("test/slow", slow, time_point::max(), token); });
  canceller.join();
  EXPECT_EQ(kind, MCPFailure::Cancelled);
  EXPECT_EQ(text, "MCP RPC cancelled");

  EXPECT_EQ(client.rpc_call("test/echo", params), (json{{"params", params}}));
  EXPECT_EQ(server_stats(client)["initialize"], 0);
}

TEST(MCPClientFacade, CustomClientNameReachesTheServerOnce) {
  MCPClient client = start_client();
  EXPECT_TRUE(client.initialize("custom-name"));
  client.get_tools();
  EXPECT_TRUE(client.initialize("ignored"));
  const json stats = server_stats(client);
  EXPECT_EQ(stats["clientInfo"], (json{{"name", "custom-name"}, {"version", "0.1.0"}}));
  EXPECT_EQ(stats["initialize"], 1);
  EXPECT_EQ(stats["notifications/initialized"], 1);
  EXPECT_EQ(client.get_initialize_result().server_info["name"], "ops-test-server");
}

TEST(MCPClientFacade, BlockingOperationsAndServerErrors) {
  MCPClient client = start_client();
  const ListToolsPage first = client.list_tools();
  EXPECT_EQ(first.next_cursor, "p2");
  EXPECT_EQ(client.list_tools(std::string("p2")).tools.size(), 2u);
  EXPECT_EQ(client.get_tool_definitions().size(), 4u);

  const json arguments = {{"a", 4}, {"b", 5}};
  EXPECT_EQ(client.call_tool("sum", arguments)["structuredContent"], (json{{"sum", 9}}));
  EXPECT_EQ(client.call_tool_result("sum", arguments).structured_content, (json{{"sum", 9}}));
  // The raw call returns a tool-reported error like any result.
  EXPECT_EQ(client.call_tool("fail", json::object())["isError"], true);
  try {
    client.call_tool("missing", json::object());
    ADD_FAILURE() << "no exception";
  } catch (const MCPError& e) {
    EXPECT_EQ(e.code(), -32602);
    EXPECT_STREQ(e.what(), "MCP JSON-RPC error: unknown tool: missing");
  }
}

TEST(MCPClientFacade, ConfiguredLaunchCapturesTheServerStandardError) {
  StdioClientConfig config;
  config.argv = {"/bin/sh", "-c", "echo starting up >&2; exec \"$0\"", ORVANE_OPS_TEST_SERVER};
  MCPClient client(orvane::test::in_session_layout(config));
  EXPECT_EQ(client.get_tools().size(), 4u);
  // Standard error is drained on the worker thread; give it a moment.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (client.captured_stderr().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(client.captured_stderr(), "starting up\n");
  EXPECT_EQ(start_client().captured_stderr(), "");  // a plain launch captures nothing
}

TEST(MCPClientFacade, UrlWithoutHostIsRefused) {
  EXPECT_EQ(failure_of([] { MCPClient client("http:///mcp"); }), "invalid HTTP endpoint authority");
  EXPECT_EQ(failure_of([] { MCPClient client("http://:8080/mcp"); }),
            "HTTP endpoint host is empty");
  // A URL tool opens its client per call, so the URL is checked then.
  MCPTool tool("http://:8080/mcp", "t", "", json::object());
  EXPECT_EQ(failure_of([&] { tool.execute_result(json::object()); }),
            "HTTP endpoint host is empty");
}

std::string describe(bool value) { return value ? "true" : "false"; }
std::string describe(const json& value) { return value.dump(); }
std::string describe(const std::string& value) { return value; }
std::string describe(const CallToolResult& value) { return value.structured_content.dump(); }
std::string describe(const ListToolsPage& value) {
  std::string text;
  for (const ToolDefinition& tool : value.tools) text += tool.name + ";";
  return text;
}

// Every coroutine form gets temporaries only, and the client is gone before
// the context runs: the frames must own copies of everything they read.
// Run under AddressSanitizer to see a dangling read.
TEST(CoroutineForms, OwnTheirArgumentsAndTheSession) {
  asio::io_context context;
  std::map<std::string, std::string> outcomes;
  auto record = [&outcomes](std::string what) {
    return [&outcomes, what](std::exception_ptr error, const auto& value) {
      outcomes[what] = error ? "failed" : describe(value);
    };
  };
  const std::string long_text(100, 'x');  // beyond the small-string buffer
  std::unique_ptr<Tool> tool;
  {
    MCPClient client = start_client();
    tool = std::move(client.get_tools().front());  // "sum"
    asio::co_spawn(context, client.initialize_async(std::string("temporary-name")),
                   record("initialize"));
    asio::co_spawn(context, client.list_tools_async(std::optional<std::string>("p2")),
                   record("list_tools"));
    asio::co_spawn(context, client.call_tool_async(std::string("sum"), json{{"a", 1}, {"b", 2}}),
                   record("call_tool"));
    asio::co_spawn(context,
                   client.call_tool_result_async(std::string("sum"), json{{"a", 1}, {"b", 2}}),
                   record("call_tool_result"));
    asio::co_spawn(context,
                   client.rpc_call_async(std::string("test/echo"), json{{"k", long_text}},
                                         time_point::max(), nullptr),
                   record("rpc_call"));
  }
  auto* mcp_tool = static_cast<MCPTool*>(tool.get());
  asio::co_spawn(context, mcp_tool->execute_async(json{{"a", 3}, {"b", 4}}), record("execute"));
  asio::co_spawn(context, mcp_tool->execute_result_async(json{{"a", 3}, {"b", 4}}),
                 record("execute_result"));

  // The session's own forms, the same way.
  auto session = std::make_shared<detail::ProtocolSession>(
      orvane::test::sessions_on_caller_executor
          ? detail::StdioTransport::spawn(orvane::test::plain_launch({ORVANE_OPS_TEST_SERVER}))
          : detail::StdioTransport::spawn(std::vector<std::string>{ORVANE_OPS_TEST_SERVER}));
  asio::co_spawn(context, session->initialize_async(std::string("session-name")),
                 record("session initialize"));
  asio::co_spawn(context, session->list_tools_async(std::optional<std::string>("p3")),
                 record("session list_tools"));
  asio::co_spawn(context, session->call_tool_async(std::string("sum"), json{{"a", 1}}),
                 record("session call_tool"));
  asio::co_spawn(context, session->call_tool_result_async(std::string("sum"), json{{"a", 1}}),
                 record("session call_tool_result"));
  asio::co_spawn(context,
                 session->rpc_call_async(std::string("test/echo"), json{{"k", long_text}},
                                         time_point::max(), nullptr),
                 record("session rpc_call"));
  context.run();

  const std::string sum3 = json{
      {"content", {{{"type", "text"}, {"text", "3"}}}},
      {"structuredContent",
       {{"sum", 3}}}}.dump();
  const std::string echoed = json{{"params", {{"k", long_text}}}}.dump();
  EXPECT_EQ(outcomes,
            (std::map<std::string, std::string>{
                {"initialize", "true"},
                {"list_tools", "plain;fail;"},
                {"call_tool", sum3},
                {"call_tool_result", R"({"sum":3})"},
                {"rpc_call", echoed},
                {"execute", "7"},
                {"execute_result", R"({"sum":7})"},
                {"session initialize", "true"},
                {"session list_tools", "broken;"},
                {"session call_tool", json{{"content", {{{"type", "text"}, {"text", "1"}}}},
                                           {"structuredContent", {{"sum", 1}}}}
                                          .dump()},
                {"session call_tool_result", R"({"sum":1})"},
                {"session rpc_call", echoed},
            }));
}

}  // namespace
}  // namespace orvane::mcp
