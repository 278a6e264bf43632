#include <gtest/gtest.h>

#include "interfaces/mcp_types.hpp"

namespace {

using orvane::json;
using namespace orvane::mcp;

TEST(McpTypes, DefaultsMatchTheRecordContract) {
  InitializeResult init;
  EXPECT_TRUE(init.protocol_version.empty());
  EXPECT_EQ(init.capabilities, json::object());
  EXPECT_EQ(init.server_info, json::object());
  EXPECT_EQ(init.raw, json::object());
  ToolDefinition tool;
  EXPECT_EQ(tool.icons, json::array());
  EXPECT_EQ(tool.input_schema, json::object());
  EXPECT_TRUE(tool.output_schema.is_null());
  CallToolResult call;
  EXPECT_TRUE(call.structured_content.is_null());
  EXPECT_FALSE(call.is_error);
}

TEST(McpTypes, ReadsResultObjects) {
  auto init = InitializeResult::from_json(json::parse(R"({
    "protocolVersion": "2025-11-25", "capabilities": {"tools": {}},
    "serverInfo": {"name": "s", "version": "1"}, "instructions": "be nice"})"));
  EXPECT_EQ(init.protocol_version, "2025-11-25");
  EXPECT_EQ(init.server_info["name"], "s");
  EXPECT_EQ(init.instructions, "be nice");
  EXPECT_EQ(init.raw["capabilities"], json::parse(R"({"tools": {}})"));

  auto page = ListToolsPage::from_json(json::parse(R"({
    "tools": [{"name": "add", "inputSchema": {"type": "object"},
               "outputSchema": {"type": "object"}, "title": "Add"},
              {"name": "echo"}],
    "nextCursor": "B"})"));
  ASSERT_EQ(page.tools.size(), 2u);
  EXPECT_EQ(page.tools[0].title, "Add");
  EXPECT_EQ(page.tools[0].output_schema, json::parse(R"({"type": "object"})"));
  EXPECT_TRUE(page.tools[1].output_schema.is_null());
  EXPECT_EQ(page.tools[1].input_schema, json::object());
  EXPECT_EQ(page.next_cursor, "B");
  EXPECT_FALSE(ListToolsPage::from_json(json{{"tools", json::array()}}).next_cursor.has_value());
  EXPECT_EQ(
      ListToolsPage::from_json(json{{"tools", json::array()}, {"nextCursor", ""}}).next_cursor, "");

  auto call = CallToolResult::from_json(json::parse(
      R"({"content": [{"type": "text", "text": "3"}], "structuredContent": {"sum": 3}, "isError": true})"));
  EXPECT_TRUE(call.is_error);
  EXPECT_EQ(call.structured_content["sum"], 3);
  EXPECT_EQ(call.content.size(), 1u);
  EXPECT_FALSE(CallToolResult::from_json(json{{"content", json::array()}}).is_error);
}

TEST(McpTypes, InputThatCannotFormTheRecordThrows) {
  EXPECT_ANY_THROW(InitializeResult::from_json(json::array()));
  EXPECT_ANY_THROW(InitializeResult::from_json(json::object()));
  EXPECT_ANY_THROW(InitializeResult::from_json(json{{"protocolVersion", 5}}));
  EXPECT_ANY_THROW(ListToolsPage::from_json(json::object()));
  EXPECT_ANY_THROW(ListToolsPage::from_json(json{{"tools", {{{"title", "no name"}}}}}));
  EXPECT_ANY_THROW(ListToolsPage::from_json(json{{"tools", json::array()}, {"nextCursor", 3}}));
  EXPECT_ANY_THROW(CallToolResult::from_json(json("text")));
  EXPECT_ANY_THROW(CallToolResult::from_json(json{{"content", "text"}}));
  EXPECT_ANY_THROW(CallToolResult::from_json(json{{"content", json::array()}, {"isError", "yes"}}));
}

TEST(McpTypes, ExceptionsKeepTheirFields) {
  MCPError error(-32601, "MCP JSON-RPC error: nope", json{{"x", 1}});
  EXPECT_EQ(error.code(), -32601);
  EXPECT_EQ(error.data()["x"], 1);
  MCPTransportError transport(MCPFailure::HttpStatus, "MCP HTTP status 500", 500);
  EXPECT_EQ(transport.failure(), MCPFailure::HttpStatus);
  EXPECT_EQ(transport.status(), 500);
  EXPECT_EQ(static_cast<int>(MCPFailure::Protocol), 5);
}

}  // namespace
