// Tool operations of ProtocolSession (mcp/features/tools.cpp) against an in-process
// fake server: listing params, paging, the schema cache and typed calls.
#include <gtest/gtest.h>

#include "operations_fixture.hpp"

namespace orvane::mcp::detail {
namespace {

TEST_F(Operations, ListParamsAsSentAfterImplicitHandshake) {
  server->set_answer(tools_server([](const json&) { return page({tool("t")}); }));
  session->list_tools(std::nullopt);
  session->list_tools(std::string());
  run(session->list_tools_async(std::string("A")));
  run(session->list_tools_async(std::nullopt));

  const auto wire = server->wire();
  ASSERT_EQ(wire.size(), 6u);
  EXPECT_EQ(wire[0]["method"], "initialize");
  EXPECT_EQ(wire[0]["params"]["clientInfo"]["name"], DEFAULT_CLIENT_NAME);
  EXPECT_EQ(wire[1]["method"], "notifications/initialized");
  const std::vector<json> expected = {
      json::object(), {{"cursor", ""}}, {{"cursor", "A"}}, json::object()};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(wire[2 + i]["method"], "tools/list");
    EXPECT_EQ(wire[2 + i]["params"], expected[i]) << i;
    EXPECT_EQ(wire[2 + i]["id"], wire[0]["id"].get<std::int64_t>() + 1 + i);
  }
}

TEST_F(Operations, PagingFollowsCursorsInOrder) {
  server->set_answer(tools_server([](const json& params) {
    const std::string cursor = params.value("cursor", std::string("<none>"));
    if (cursor == "<none>") return page({tool("a"), tool("b")}, "A");
    if (cursor == "A") return page({tool("c")}, "B");
    if (cursor == "B") return page({tool("d")});
    throw std::logic_error("unexpected cursor " + cursor);
  }));
  std::vector<std::string> names;
  for (const ToolDefinition& t : session->get_tool_definitions()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));

  std::vector<json> params;
  for (const json& request : server->sent("tools/list")) params.push_back(request["params"]);
  EXPECT_EQ(params, (std::vector<json>{json::object(), {{"cursor", "A"}}, {{"cursor", "B"}}}));
}

TEST_F(Operations, PagingStopsOnARepeatedCursor) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> next;  // cursor sent -> nextCursor
    std::size_t requests;
    const char* last_cursor;
  };
  // "<none>" stands for a request without a cursor.
  const std::vector<Case> cases = {
      {"empty string twice", {{"<none>", ""}, {"", ""}}, 2, ""},
      {"same cursor back", {{"<none>", "A"}, {"A", "A"}}, 2, "A"},
      {"repeat after a change", {{"<none>", "A"}, {"A", "B"}, {"B", "B"}}, 3, "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeServer>();
    auto s = std::make_shared<ProtocolSession>(fake);
    fake->set_answer(tools_server([&c](const json& params) {
      const std::string cursor = params.value("cursor", std::string("<none>"));
      return page({tool("t-" + cursor)}, c.next.at(cursor));
    }));
    expect_throws<std::runtime_error>([&] { s->get_tool_definitions(); },
                                      "MCP tools/list returned the same nextCursor repeatedly");
    const auto requests = fake->sent("tools/list");
    EXPECT_EQ(requests.size(), c.requests);
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests.back()["params"], (json{{"cursor", c.last_cursor}}));
  }
}

TEST_F(Operations, PagingIsBoundedInPages) {
  // A server that hands out a new cursor on every page.
  std::atomic<int> served{0};
  server->set_answer(tools_server([&](const json&) {
    const int n = ++served;
    return page({}, "c" + std::to_string(n));
  }));
  expect_throws<std::runtime_error>([&] { session->get_tool_definitions(); },
                                    "MCP tools/list exceeded the limit of 10000 pages");
  EXPECT_EQ(served.load(), 10000);
}

TEST_F(Operations, SchemaCacheFollowsTheLatestListing) {
  const json schema = {{"type", "object"}, {"required", {"sum"}}};
  bool advertise = true;
  bool broken_listing = false;
  server->set_answer(tools_server(
      [&](const json&) {
        if (broken_listing) return json{{"tools", "not an array"}};
        return page({tool("calc", advertise ? schema : json()), tool("plain")});
      },
      [](const json&) {
        return json{{"content", json::array()}, {"structuredContent", {{"total", 1}}}};
      }));

  session->list_tools(std::nullopt);
  EXPECT_EQ(schemas(), (std::map<std::string, json>{{"calc", schema}, {"plain", nullptr}}));
  expect_throws<std::runtime_error>([&] { session->call_tool_result("calc", json::object()); },
                                    "MCP structuredContent at $  is missing required property sum");
  EXPECT_EQ(session->call_tool_result("plain", json::object()).structured_content,
            (json{{"total", 1}}));

  // A failed listing leaves the cache as it was.
  broken_listing = true;
  auto e =
      expect_throws<MCPTransportError>([&] { session->list_tools(std::nullopt); },
                                       "MCP invalid result: member \"tools\" must be an array");
  EXPECT_EQ(e.failure(), MCPFailure::Protocol);
  EXPECT_EQ(schemas().at("calc"), schema);

  // Listed again without a schema: null is stored and the call is no longer checked.
  broken_listing = false;
  advertise = false;
  run(session->list_tools_async(std::nullopt));
  EXPECT_EQ(schemas().at("calc"), json(nullptr));
  EXPECT_EQ(session->call_tool_result("calc", json::object()).structured_content,
            (json{{"total", 1}}));
}

TEST_F(Operations, TypedCallChecksTheSchemaBeforeTheErrorFlag) {
  const json error_result = {{"content", {{{"type", "text"}, {"text", "failed"}}}},
                             {"isError", true}};
  server->set_answer(tools_server(
      [](const json&) {
        return page({tool("typed", {{"type", "object"}})});
      },
      [&](const json& params) {
        if (params["name"] == "bad") return json{{"content", 5}};
        return error_result;
      }));

  // Not listed yet: no check, the error result comes back.
  EXPECT_TRUE(session->call_tool_result("typed", nullptr).is_error);

  session->get_tool_definitions();
  const std::string no_content =
      "MCP tool advertised outputSchema but returned no structuredContent";
  expect_throws<std::runtime_error>([&] { session->call_tool_result("typed", nullptr); },
                                    no_content);
  expect_throws<std::runtime_error>([&] { run(session->call_tool_result_async("typed", nullptr)); },
                                    no_content);

  // The raw call neither parses nor validates.
  EXPECT_EQ(session->call_tool("typed", nullptr), error_result);
  EXPECT_EQ(run(session->call_tool_async("typed", nullptr)), error_result);

  // A result the record parser rejects is a protocol error.
  auto e =
      expect_throws<MCPTransportError>([&] { session->call_tool_result("bad", nullptr); },
                                       "MCP invalid result: member \"content\" must be an array");
  EXPECT_EQ(e.failure(), MCPFailure::Protocol);
}

TEST_F(Operations, CallParamsCarryArgumentsUnchanged) {
  server->set_answer(tools_server(nullptr, [](const json& params) {
    return json{{"content", json::array()}, {"structuredContent", params}};
  }));
  const std::vector<json> arguments = {
      json::object(), {{"a", {1, 2}}}, json::array({1, "x"}), nullptr, 5, "text"};
  for (const json& args : arguments) {
    const json expected = {{"name", "echo"}, {"arguments", args}};
    EXPECT_EQ(session->call_tool_result("echo", args).structured_content, expected);
    EXPECT_EQ(server->wire().back()["params"], expected);
  }
}

}  // namespace
}  // namespace orvane::mcp::detail
