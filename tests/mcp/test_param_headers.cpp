// Tool arguments mirrored into "Mcp-Param-*" headers: exact values, the plain and base64 forms,
// and every annotation that makes a tool invalid, with its text.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "mcp/features/param_headers.hpp"

namespace orvane::mcp::detail {
namespace {

json tool_schema(json properties) {
  return {{"type", "object"}, {"properties", std::move(properties)}};
}

TEST(EncodeHeaderValue, PlainWhenSafeElseBase64) {
  const struct {
    std::string value;
    std::string sent;
  } cases[] = {
      {"us-west1", "us-west1"},
      {"Hello, \xe4\xb8\x96\xe7\x95\x8c", "=?base64?SGVsbG8sIOS4lueVjA==?="},
      {" padded ", "=?base64?IHBhZGRlZCA=?="},
      {"line1\nline2", "=?base64?bGluZTEKbGluZTI=?="},
      {"=?base64?literal?=", "=?base64?PT9iYXNlNjQ/bGl0ZXJhbD89?="},
      {"a\tb c", "a\tb c"},
      {"\tlead", "=?base64?CWxlYWQ=?="},
      {"trail\t", "=?base64?dHJhaWwJ?="},
      {"a\rb", "=?base64?YQ1i?="},
      {"a\x7f", "=?base64?YX8=?="},
      {std::string("nul\0", 4), "=?base64?bnVsAA==?="},
      {"",
       "=?base64?"
       "?="},                      // split: "??=" is a trigraph
      {"=?base64?", "=?base64?"},  // the prefix alone is no sentinel
      {"x?=", "x?="},
      {"=?base64?=", "=?base64?PT9iYXNlNjQ/PQ==?="},
      {"~!#$%&'*+-.^_`|(),/:;<=>?@[]{}\"\\", "~!#$%&'*+-.^_`|(),/:;<=>?@[]{}\"\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_header_value(c.value), c.sent) << c.value;
}

TEST(ParamHeaders, MirrorsAnnotatedArgumentsExactly) {
  const json schema = tool_schema(
      {{"region", {{"type", "string"}, {"x-mcp-header", "Region"}}},
       {"query", {{"type", "string"}}},
       {"count", {{"type", "integer"}, {"x-mcp-header", "Count"}}},
       {"dry", {{"type", "boolean"}, {"x-mcp-header", "dry-run"}}},
       {"maybe", {{"type", json::array({"string", "null"})}, {"x-mcp-header", "Maybe"}}},
       {"target",
        {{"type", "object"},
         {"properties", {{"zone", {{"type", "string"}, {"x-mcp-header", "Zone"}}}}}}}});
  const struct {
    const char* what;
    json arguments;
    MessageHeaders headers;  // in schema (key) order
  } cases[] = {
      {"all present",
       {{"region", "us-west1"},
        {"query", "SELECT 1"},
        {"count", -7},
        {"dry", false},
        {"maybe", "Hello, \xe4\xb8\x96\xe7\x95\x8c"},
        {"target", {{"zone", "b"}}}},
       {{"Mcp-Param-Count", "-7"},
        {"Mcp-Param-dry-run", "false"},
        {"Mcp-Param-Maybe", "=?base64?SGVsbG8sIOS4lueVjA==?="},
        {"Mcp-Param-Region", "us-west1"},
        {"Mcp-Param-Zone", "b"}}},
      {"absent and null are left out",
       {{"region", nullptr}, {"dry", true}, {"maybe", nullptr}, {"target", {{"other", 1}}}},
       {{"Mcp-Param-dry-run", "true"}}},
      {"a nested parent that is not an object", {{"target", "zone"}}, {}},
      {"no arguments", nullptr, {}},
      {"largest safe integers",
       {{"count", 9007199254740991LL}},
       {{"Mcp-Param-Count", "9007199254740991"}}},
      {"smallest safe integer",
       {{"count", -9007199254740991LL}},
       {{"Mcp-Param-Count", "-9007199254740991"}}},
      {"an integral float", {{"count", 42.0}}, {{"Mcp-Param-Count", "42"}}},
      {"unsigned", {{"count", 5U}}, {{"Mcp-Param-Count", "5"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(param_headers(schema, c.arguments), c.headers) << c.what;
}

TEST(ParamHeaders, RefusesValuesAHeaderCannotCarry) {
  const json schema = tool_schema({{"n", {{"type", "integer"}, {"x-mcp-header", "N"}}}});
  const struct {
    json value;
    const char* message;
  } cases[] = {
      {9007199254740992LL,
       "MCP argument at /n for header Mcp-Param-N is outside the safe integer range"},
      {-9007199254740992LL,
       "MCP argument at /n for header Mcp-Param-N is outside the safe integer range"},
      {18446744073709551615ULL,
       "MCP argument at /n for header Mcp-Param-N is outside the safe integer range"},
      {1e300, "MCP argument at /n for header Mcp-Param-N is outside the safe integer range"},
      {1.5, "MCP argument at /n for header Mcp-Param-N is not an integer"},
      {json::array({1}),
       "MCP argument at /n for header Mcp-Param-N is not a string, an integer or a boolean"},
      {json::object(),
       "MCP argument at /n for header Mcp-Param-N is not a string, an integer or a boolean"},
      {std::string(max_param_header_value_bytes + 1, 'v'),
       "MCP argument at /n for header Mcp-Param-N is longer than 8192 bytes"},
  };
  for (const auto& c : cases) {
    try {
      param_headers(schema, {{"n", c.value}});
      ADD_FAILURE() << "accepted " << c.value.dump().substr(0, 40);
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(InvalidParamHeadersReason, NamesTheToolAndTheRule) {
  const json good = {{"type", "string"}, {"x-mcp-header", "Good"}};
  json many = json::object();
  for (std::size_t i = 0; i <= max_param_headers; ++i)
    many["p" + std::to_string(1000 + i)] = {{"type", "string"},
                                            {"x-mcp-header", "H" + std::to_string(1000 + i)}};
  const std::string head = "MCP tool \"t\" left out of the tool list: x-mcp-header ";
  const struct {
    const char* what;
    json schema;
    std::string reason;  // empty: valid
  } cases[] = {
      {"no annotations", tool_schema({{"a", {{"type", "string"}}}}), ""},
      {"valid, with a property named like the annotation",
       tool_schema({{"x-mcp-header", {{"type", "string"}}}, {"a", good}}), ""},
      {"an annotation-like key inside data keywords",
       tool_schema({{"a",
                     {{"type", "object"},
                      {"default", {{"x-mcp-header", "D"}}},
                      {"enum", json::array({{{"x-mcp-header", "E"}}})}}}}),
       ""},
      {"empty", tool_schema({{"a", {{"type", "string"}, {"x-mcp-header", ""}}}}),
       head + "is not an HTTP token at /properties/a"},
      {"space", tool_schema({{"a", {{"type", "string"}, {"x-mcp-header", "My Header"}}}}),
       head + "is not an HTTP token at /properties/a"},
      {"colon", tool_schema({{"a", {{"type", "string"}, {"x-mcp-header", "A:B"}}}}),
       head + "is not an HTTP token at /properties/a"},
      {"CR LF", tool_schema({{"a", {{"type", "string"}, {"x-mcp-header", "A\r\nX: y"}}}}),
       head + "is not an HTTP token at /properties/a"},
      {"non-ASCII", tool_schema({{"a", {{"type", "string"}, {"x-mcp-header", "R\xc3\xa9gion"}}}}),
       head + "is not an HTTP token at /properties/a"},
      {"not a string", tool_schema({{"a", {{"type", "string"}, {"x-mcp-header", 1}}}}),
       head + "is not a string at /properties/a"},
      {"too long",
       tool_schema({{"a", {{"type", "string"}, {"x-mcp-header", std::string(257, 'h')}}}}),
       head + "is longer than 256 bytes at /properties/a"},
      {"repeated ignoring case",
       tool_schema({{"a", good}, {"b", {{"type", "integer"}, {"x-mcp-header", "GOOD"}}}}),
       head + "\"GOOD\" repeats a name (ignoring case) at /properties/b"},
      {"number", tool_schema({{"a", {{"type", "number"}, {"x-mcp-header", "A"}}}}),
       head + "is on a type other than string, integer, boolean at /properties/a"},
      {"object", tool_schema({{"a", {{"type", "object"}, {"x-mcp-header", "A"}}}}),
       head + "is on a type other than string, integer, boolean at /properties/a"},
      {"no type", tool_schema({{"a", {{"x-mcp-header", "A"}}}}),
       head + "is on a type other than string, integer, boolean at /properties/a"},
      {"only null", tool_schema({{"a", {{"type", json::array({"null"})}, {"x-mcp-header", "A"}}}}),
       head + "is on a type other than string, integer, boolean at /properties/a"},
      {"a number among the types",
       tool_schema({{"a", {{"type", json::array({"string", "number"})}, {"x-mcp-header", "A"}}}}),
       head + "is on a type other than string, integer, boolean at /properties/a"},
      {"on the root",
       {{"type", "object"}, {"x-mcp-header", "Root"}},
       head + "is not reachable through properties alone at /"},
      {"under items", tool_schema({{"list", {{"type", "array"}, {"items", good}}}}),
       head + "is not reachable through properties alone at /properties/list/items"},
      {"under prefixItems",
       tool_schema({{"list", {{"type", "array"}, {"prefixItems", json::array({good})}}}}),
       head + "is not reachable through properties alone at /properties/list/prefixItems/0"},
      {"under oneOf",
       {{"type", "object"}, {"oneOf", json::array({tool_schema({{"a", good}})})}},
       head + "is not reachable through properties alone at /oneOf/0/properties/a"},
      {"under anyOf", tool_schema({{"a", {{"anyOf", json::array({good})}}}}),
       head + "is not reachable through properties alone at /properties/a/anyOf/0"},
      {"under allOf", tool_schema({{"a", {{"allOf", json::array({good})}}}}),
       head + "is not reachable through properties alone at /properties/a/allOf/0"},
      {"under not", tool_schema({{"a", {{"not", good}}}}),
       head + "is not reachable through properties alone at /properties/a/not"},
      {"under then",
       {{"type", "object"}, {"if", json::object()}, {"then", tool_schema({{"a", good}})}},
       head + "is not reachable through properties alone at /then/properties/a"},
      {"under $defs",
       {{"type", "object"}, {"$defs", {{"d", good}}}},
       head + "is not reachable through properties alone at /$defs/d"},
      {"under additionalProperties",
       {{"type", "object"}, {"additionalProperties", good}},
       head + "is not reachable through properties alone at /additionalProperties"},
      {"under patternProperties",
       {{"type", "object"}, {"patternProperties", {{"^a", good}}}},
       head + "is not reachable through properties alone at /patternProperties/^a"},
      {"under contentSchema", tool_schema({{"a", {{"type", "string"}, {"contentSchema", good}}}}),
       head + "is not reachable through properties alone at /properties/a/contentSchema"},
      {"one more than the bound", tool_schema(many),
       head + "is over the limit of 64 per tool at /properties/p1064"},
  };
  for (const auto& c : cases) {
    const json tool = {{"name", "t"}, {"inputSchema", c.schema}};
    const auto reason = invalid_param_headers_reason(tool);
    EXPECT_EQ(reason.value_or(""), c.reason) << c.what;
    if (c.reason.empty()) {
      EXPECT_NO_THROW(read_param_headers(c.schema)) << c.what;
    }
  }
}

TEST(InvalidParamHeadersReason, EscapesTheServersTextAndBoundsTheWalk) {
  const json tool = {
      {"name", "evil\x1b[31m"},
      {"inputSchema",
       tool_schema({{"a\n", {{"items", {{"type", "string"}, {"x-mcp-header", "A"}}}}}})}};
  EXPECT_EQ(invalid_param_headers_reason(tool).value_or(""),
            "MCP tool \"evil\\x1b[31m\" left out of the tool list: x-mcp-header is not reachable "
            "through properties alone at /properties/a\\x0a/items");

  json deep = {{"type", "string"}};
  for (int i = 0; i < 100; ++i) deep = {{"type", "object"}, {"properties", {{"p", deep}}}};
  EXPECT_EQ(invalid_param_headers_reason({{"name", "d"}, {"inputSchema", deep}}).value_or(""),
            "MCP tool \"d\" left out of the tool list: x-mcp-header search passed 64 levels of "
            "schema nesting");
  EXPECT_FALSE(invalid_param_headers_reason({{"name", "n"}}));
}

TEST(ReadParamHeaders, KeepsThePathAndTheServersSpelling) {
  const auto annotated = read_param_headers(tool_schema(
      {{"a",
        {{"type", "object"},
         {"properties", {{"b", {{"type", "integer"}, {"x-mcp-header", "Deep_Name"}}}}}}}}));
  ASSERT_EQ(annotated.size(), 1u);
  EXPECT_EQ(annotated[0].path, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(annotated[0].name, "Deep_Name");
}

}  // namespace
}  // namespace orvane::mcp::detail
