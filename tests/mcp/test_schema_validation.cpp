/*
 * Checks a validator for a subset of JSON Schema that judges the structured content of MCP tool
 * results, both for its exact error messages and for staying bounded in depth and work. Table rows
 * written as JSON text go through run_case into validate_against_schema, which returns on success
 * and throws otherwise; check_structured_content adds the question whether content is there at
 * all. Helpers then build very deep, very long and self-referring schemas, which must either pass
 * or be refused with a limit message. The deepest inputs are built by a loop that moves values, so
 * that making them cannot exhaust the stack first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcp/features/schema_validation.hpp"

namespace orvane::mcp {
namespace {

// The two failures can be told apart by type because std::invalid_argument derives from
// std::logic_error and not from std::runtime_error, so neither handler in run_case catches the
// other's exception.
enum class Outcome { Ok, RuntimeError, InvalidArgument };

// Schema and value are kept as JSON text, so a row shows the exact spelling under test, such as 1
// against 1.0, which parse to different number kinds.
struct Case {
  const char* name;
  const char* schema;
  const char* value;
  Outcome outcome;
  std::string message;  // exact what() when the check fails
};

// The root path ends in a space and messages add a leading space of their own, so a failure at the
// root reads "$  has" with two spaces, while one in a member reads "$ /count has". Rows append to
// this constant accordingly.
const std::string kAt = "MCP structuredContent at $ ";  // root path "$ "

Case ok(const char* name, const char* schema, const char* value) {
  return {name, schema, value, Outcome::Ok, ""};
}
// For a value that does not conform and also for a malformed schema, both of which raise
// std::runtime_error.
Case fails(const char* name, const char* schema, const char* value, std::string message) {
  return {name, schema, value, Outcome::RuntimeError, std::move(message)};
}
// For a schema naming an unknown type, raised as std::invalid_argument when the check reaches that
// name.
Case rejects(const char* name, const char* schema, const char* value, std::string message) {
  return {name, schema, value, Outcome::InvalidArgument, std::move(message)};
}

// Runs one case through validate_against_schema at the root path.
void run_case(const Case& c) {
  SCOPED_TRACE(c.name);
  // Parsed outside the try block, so a typing error in a row escapes as a parse error and cannot
  // pass for an expected failure.
  const json schema = json::parse(c.schema);
  const json value = json::parse(c.value);
  try {
    validate_against_schema(value, schema, "$ ");
    // Reached when nothing was thrown, so a row that expected a failure fails here and shows the
    // message it was waiting for.
    EXPECT_EQ(c.outcome, Outcome::Ok) << "passed, expected: " << c.message;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(c.outcome, Outcome::InvalidArgument) << e.what();
    EXPECT_EQ(e.what(), c.message);
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(c.outcome, Outcome::RuntimeError) << e.what();
    EXPECT_EQ(e.what(), c.message);
  }
}

// The rows fix where the subset is strict and where it is lenient. 1.0 is refused as an integer
// although const 1 equals 1.0; a required or enum that is not an array is ignored, whereas an
// anyOf that is not an array is an error. additionalProperties false refuses extras when
// properties is absent or null, but lets them pass when properties is a string.
TEST(SchemaValidation, KeywordTable) {
  // Rows with two faults settle the order of checks: const, enum, type, required, properties,
  // additionalProperties. Take {"const":1,"enum":[2]} with the value 2: the enum would accept it,
  // yet const comes first and fails. Another order would change which message a caller sees. A
  // subschema is looked at when the value leads to it, so {"properties":{"count":"integer"}}
  // passes for {} and fails for {"count":1}; type names in an array are likewise tried from left
  // to right until one matches.
  const std::vector<Case> cases = {
      // Malformed (sub)schemas.
      fails("root schema not an object", R"("object")", "{}",
            "MCP outputSchema at $  must be an object or a boolean"),
      fails("member schema is a string", R"({"properties":{"count":"integer"}})", R"({"count":1})",
            "MCP outputSchema at $ /count must be an object or a boolean"),
      fails("items schema inside array", R"({"items":{"properties":{"a":5}}})", R"([{"a":1}])",
            "MCP outputSchema at $ /0/a must be an object or a boolean"),
      ok("member schema not reached when member absent", R"({"properties":{"count":"integer"}})",
         "{}"),

      // "type" as a string.
      fails("5 is not a string", R"({"type":"string"})", "5", kAt + " has the wrong JSON type"),
      ok("5 is an integer", R"({"type":"integer"})", "5"),
      ok("large unsigned is an integer", R"({"type":"integer"})", "18446744073709551615"),
      fails("5.5 is not an integer", R"({"type":"integer"})", "5.5",
            kAt + " has the wrong JSON type"),
      fails("1.0 is not an integer", R"({"type":"integer"})", "1.0",
            kAt + " has the wrong JSON type"),
      ok("5.5 is a number", R"({"type":"number"})", "5.5"),
      ok("-3 is a number", R"({"type":"number"})", "-3"),
      ok("null", R"({"type":"null"})", "null"),
      fails("false is not null", R"({"type":"null"})", "false", kAt + " has the wrong JSON type"),
      ok("boolean", R"({"type":"boolean"})", "true"),
      fails("0 is not a boolean", R"({"type":"boolean"})", "0", kAt + " has the wrong JSON type"),
      ok("object", R"({"type":"object"})", "{}"),
      fails("array is not an object", R"({"type":"object"})", "[]",
            kAt + " has the wrong JSON type"),
      ok("array", R"({"type":"array"})", "[1]"),
      fails("string is not an array", R"({"type":"array"})", R"("[]")",
            kAt + " has the wrong JSON type"),
      rejects("unsupported name", R"({"type":"date"})", R"("2024-01-01")",
              "unsupported JSON Schema type: date"),
      fails("type neither string nor array", R"({"type":5})", "5",
            kAt + " has the wrong JSON type"),
      fails("type null", R"({"type":null})", "null", kAt + " has the wrong JSON type"),

      // "type" as an array.
      ok("string|null accepts null", R"({"type":["string","null"]})", "null"),
      ok("string|null accepts string", R"({"type":["string","null"]})", R"("x")"),
      fails("string|null refuses number", R"({"type":["string","null"]})", "5",
            kAt + " has the wrong JSON type"),
      ok("non-string names skipped", R"({"type":[1,{"a":1},"string"]})", R"("x")"),
      fails("only non-string names", R"({"type":[1,null]})", "null",
            kAt + " has the wrong JSON type"),
      fails("empty type array", R"({"type":[]})", "null", kAt + " has the wrong JSON type"),
      ok("unsupported name after a match is never reached", R"({"type":["string","date"]})",
         R"("x")"),
      rejects("unsupported name reached after misses", R"({"type":["string","date"]})", "5",
              "unsupported JSON Schema type: date"),

      // "const".
      ok("const deep equal", R"({"const":{"a":[1,{"b":null}]}})", R"({"a":[1,{"b":null}]})"),
      fails("const differs deep inside", R"({"const":{"a":[1,{"b":null}]}})",
            R"({"a":[1,{"b":false}]})", kAt + " does not match const"),
      fails("const differs in size", R"({"const":[1,2]})", "[1,2,3]",
            kAt + " does not match const"),
      fails("const object vs array", R"({"const":{}})", "[]", kAt + " does not match const"),
      ok("const 1 equals 1.0", R"({"const":1})", "1.0"),
      ok("const null", R"({"const":null})", "null"),
      fails("const null vs value", R"({"const":null})", "0", kAt + " does not match const"),

      // "enum".
      ok("in enum", R"({"enum":["a",{"b":1}]})", R"({"b":1})"),
      fails("not in enum", R"({"enum":["a","b"]})", R"("c")", kAt + " is not in enum"),
      fails("empty enum", R"({"enum":[]})", R"("a")", kAt + " is not in enum"),
      ok("enum not an array is ignored", R"({"enum":"a"})", R"("b")"),

      // "required" (objects only).
      fails("missing required", R"({"required":["a",5,"b"]})", R"({"a":1})",
            kAt + " is missing required property b"),
      fails("first missing reported", R"({"required":["x","y"]})", "{}",
            kAt + " is missing required property x"),
      ok("required not an array is ignored", R"({"required":"a"})", "{}"),
      ok("required skipped for non-objects", R"({"required":["a"]})", "[1]"),
      ok("required present with null value", R"({"required":["a"]})", R"({"a":null})"),

      // "properties".
      fails("member has wrong type", R"({"properties":{"count":{"type":"integer"}}})",
            R"({"count":"3"})", kAt + "/count has the wrong JSON type"),
      ok("unlisted members pass", R"({"properties":{"count":{"type":"integer"}}})",
         R"({"count":3,"other":"x"})"),
      ok("properties not an object is ignored", R"({"properties":[{"type":"string"}]})",
         R"({"0":5})"),
      fails("nested member path", R"({"properties":{"a":{"properties":{"b":{"const":1}}}}})",
            R"({"a":{"b":2}})", kAt + "/a/b does not match const"),

      // "additionalProperties".
      fails("false with properties", R"({"properties":{"a":{}},"additionalProperties":false})",
            R"({"a":1,"b":2})", kAt + " has unexpected property b"),
      ok("false with properties, only listed",
         R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1})"),
      fails("false without properties", R"({"additionalProperties":false})", R"({"a":1})",
            kAt + " has unexpected property a"),
      ok("false without properties, empty object", R"({"additionalProperties":false})", "{}"),
      fails("false with null properties", R"({"properties":null,"additionalProperties":false})",
            R"({"a":1})", kAt + " has unexpected property a"),
      ok("false with non-object properties", R"({"properties":"x","additionalProperties":false})",
         R"({"a":1})"),
      ok("true", R"({"properties":{},"additionalProperties":true})", R"({"a":1})"),
      fails("schema object checks the extras",
            R"({"properties":{"b":{}},"additionalProperties":{"type":"string"}})",
            R"({"a":5,"b":5})", kAt + "/a has the wrong JSON type"),
      ok("schema object passes matching extras",
         R"({"properties":{"b":{}},"additionalProperties":{"type":"string"}})",
         R"({"a":"x","b":5})"),
      ok("null", R"({"additionalProperties":null})", R"({"a":1})"),
      ok("false on a non-object value", R"({"additionalProperties":false})", "[1]"),

      // "items" (objects only).
      fails("failing index reported", R"({"items":{"type":"integer"}})", R"([1,2,"x",4])",
            kAt + "/2 has the wrong JSON type"),
      fails("index under a member", R"({"properties":{"rows":{"items":{"required":["id"]}}}})",
            R"({"rows":[{"id":1},{}]})", kAt + "/rows/1 is missing required property id"),
      fails("multi-digit index", R"({"items":{"const":0}})", "[0,0,0,0,0,0,0,0,0,0,0,1]",
            kAt + "/11 does not match const"),
      ok("items as array is ignored", R"({"items":[{"type":"string"}]})", "[1]"),
      ok("items on a non-array", R"({"items":{"type":"string"}})", "5"),

      // Order of the checks.
      fails("const before type", R"({"const":"a","type":"integer"})", "5",
            kAt + " does not match const"),
      fails("enum before type", R"({"enum":["a"],"type":"integer"})", "5", kAt + " is not in enum"),
      fails("const before enum", R"({"const":1,"enum":[2]})", "2", kAt + " does not match const"),
      fails("type before required", R"({"type":"array","required":["x"]})", "{}",
            kAt + " has the wrong JSON type"),
      fails("required before properties",
            R"({"required":["b"],"properties":{"a":{"type":"string"}}})", R"({"a":5})",
            kAt + " is missing required property b"),
      fails("properties before additionalProperties",
            R"({"properties":{"a":{"type":"string"}},"additionalProperties":false})",
            R"({"a":5,"z":1})", kAt + "/a has the wrong JSON type"),
      fails("nested checks run without a type", R"({"items":{"type":"string"}})", "[1]",
            kAt + "/0 has the wrong JSON type"),

      // Keywords outside the subset are ignored.
      ok("bounds, patterns and formats ignored",
         R"({"minimum":10,"maxLength":1,"pattern":"^z$","format":"email","$defs":{"x":5}})", "5"),

      // Boolean schemas (2020-12).
      ok("true accepts anything", "true", R"({"a":1})"),
      fails("false refuses everything", "false", "null", kAt + " is refused by a false schema"),
      ok("true member", R"({"properties":{"a":true}})", R"({"a":[1]})"),
      fails("false member", R"({"properties":{"a":false}})", R"({"a":1})",
            kAt + "/a is refused by a false schema"),
      fails("false items on elements", R"({"items":false})", "[1]",
            kAt + "/0 is refused by a false schema"),
      ok("false items on an empty array", R"({"items":false})", "[]"),

      // "$schema": absent is 2020-12; other dialects by name, unknown ones refused.
      ok("2020-12 named",
         R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"integer"})", "1"),
      ok("2019-09 named", R"({"$schema":"https://json-schema.org/draft/2019-09/schema#"})", "1"),
      fails("draft-07 named and checked",
            R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"string"})", "1",
            kAt + " has the wrong JSON type"),
      fails("unknown dialect", R"({"$schema":"http://json-schema.org/draft-04/schema#"})", "1",
            "MCP outputSchema dialect \"http://json-schema.org/draft-04/schema#\" is not "
            "supported (supported: JSON Schema 2020-12, 2019-09, draft-07)"),
      fails("$schema not a string", R"({"$schema":7})", "1",
            "MCP outputSchema $schema must be a string"),

      // "$ref": local only, resolved in the schema itself.
      fails("ref into $defs",
            R"({"$defs":{"n":{"type":"integer"}},"properties":{"a":{"$ref":"#/$defs/n"}}})",
            R"({"a":"x"})", kAt + "/a has the wrong JSON type"),
      fails("ref to the root, recursively",
            R"({"properties":{"next":{"$ref":"#"}},"required":["v"]})",
            R"({"v":1,"next":{"v":2,"next":{}}})",
            kAt + "/next/next is missing required property v"),
      ok("ref with escaped pointer", R"({"$defs":{"a/b c":{"const":1}},"$ref":"#/$defs/a~1b%20c"})",
         "1"),
      fails("siblings of ref apply in 2020-12",
            R"({"$defs":{"n":{"type":"integer"}},"$ref":"#/$defs/n","minimum":0,"const":2})", "1",
            kAt + " does not match const"),
      ok("siblings of ref ignored in draft-07",
         R"({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"n":{"type":"integer"}},"$ref":"#/definitions/n","const":2})",
         "1"),
      ok("ref through the root's $id",
         R"({"$id":"https://example.com/s","$defs":{"n":{"type":"integer"}},"$ref":"https://example.com/s#/$defs/n"})",
         "1"),
      fails("network ref not fetched", R"({"$ref":"https://example.com/s.json#/a"})", "1",
            "MCP outputSchema $ref \"https://example.com/s.json#/a\" at $  is not a local "
            "reference (#...); other documents are not fetched"),
      fails("relative ref not fetched", R"({"$ref":"other.json"})", "1",
            "MCP outputSchema $ref \"other.json\" at $  is not a local reference (#...); other "
            "documents are not fetched"),
      fails("unresolved ref", R"({"$ref":"#/$defs/none"})", "1",
            "MCP outputSchema $ref \"#/$defs/none\" at $  does not resolve"),
      fails("anchor refs are not resolved", R"({"$defs":{"a":{"$anchor":"x"}},"$ref":"#x"})", "1",
            "MCP outputSchema $ref \"#x\" at $  does not resolve"),
      fails("unresolved ref in anyOf fails the validation, not the branch",
            R"({"anyOf":[{"$ref":"#/nowhere"},true]})", "1",
            "MCP outputSchema $ref \"#/nowhere\" at $  does not resolve"),
      fails("ref not a string", R"({"$ref":5})", "1",
            "MCP outputSchema $ref at $  must be a string"),

      // Composition.
      ok("allOf all match", R"({"allOf":[{"type":"integer"},{"const":1}]})", "1"),
      fails("allOf reports the failing branch",
            R"({"allOf":[{"type":"object"},{"required":["a"]}]})", "{}",
            kAt + " is missing required property a"),
      ok("anyOf second matches", R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "1"),
      fails("anyOf none", R"({"anyOf":[{"type":"string"},{"type":"null"}]})", "1",
            kAt + " matches none of anyOf"),
      ok("anyOf failure leaves no path behind",
         R"({"properties":{"a":{"anyOf":[{"properties":{"b":{"type":"string"}}},true]}}})",
         R"({"a":{"b":1}})"),
      ok("oneOf exactly one", R"({"oneOf":[{"type":"string"},{"type":"integer"}]})", "1"),
      fails("oneOf none", R"({"oneOf":[{"type":"string"}]})", "1", kAt + " matches none of oneOf"),
      fails("oneOf two", R"({"oneOf":[{"type":"integer"},{"type":"number"}]})", "1",
            kAt + " matches more than one of oneOf"),
      fails("not matching", R"({"not":{"type":"integer"}})", "1",
            kAt + " matches the schema of not"),
      ok("not refusing", R"({"not":{"type":"string"}})", "1"),
      fails("if then", R"({"if":{"type":"integer"},"then":{"const":2},"else":{"const":"x"}})", "1",
            kAt + " does not match const"),
      ok("if else", R"({"if":{"type":"integer"},"then":{"const":2},"else":{"type":"string"}})",
         R"("y")"),
      ok("if alone", R"({"if":false})", "1"),
      fails("composition under items", R"({"items":{"anyOf":[{"type":"string"}]}})", R"(["a",1])",
            kAt + "/1 matches none of anyOf"),
      fails("empty allOf", R"({"allOf":[]})", "1",
            "MCP outputSchema allOf at $  must be a non-empty array"),
      fails("anyOf not an array", R"({"anyOf":{"type":"string"}})", "1",
            "MCP outputSchema anyOf at $  must be a non-empty array"),
      ok("empty schema accepts anything", "{}", R"({"a":[1,2,{"b":null}]})"),
  };
  for (const Case& c : cases) run_case(c);
}

// The path argument is a plain prefix: "root" gives "root/n", with the member name added after a
// slash.
TEST(SchemaValidation, PathArgumentPrefixesMessages) {
  const json schema = {{"properties", {{"n", {{"type", "string"}}}}}};
  try {
    validate_against_schema(json{{"n", 1}}, schema, "root");
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "MCP structuredContent at root/n has the wrong JSON type");
  }
}

// Three situations: a null schema asks for nothing, a schema without content in the result is an
// error, and content that is there is validated like another value, from the root path.
TEST(SchemaValidation, CheckStructuredContent) {
  CallToolResult without;
  without.is_error = true;
  EXPECT_NO_THROW(check_structured_content(without, nullptr));

  const json schema = {{"type", "object"}};
  try {
    check_structured_content(without, schema);  // a tool error does not excuse it
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "MCP tool advertised outputSchema but returned no structuredContent");
  }

  CallToolResult five;
  five.structured_content = 5;
  try {
    check_structured_content(five, {{"type", "string"}});
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "MCP structuredContent at $  has the wrong JSON type");
  }
  five.structured_content = json::object();
  EXPECT_NO_THROW(check_structured_content(five, schema));

  // Structured content of any JSON type, null included when the result carries it.
  const struct {
    // Kept as text and read through from_json, since the point is the difference between a
    // structuredContent of null and no such member: with the schema type null the first passes and
    // the second fails.
    const char* result;
    json schema;
    const char* failure;  // none: passes
  } typed[] = {
      {R"({"content":[],"structuredContent":null})", {{"type", "null"}}, nullptr},
      {R"({"content":[],"structuredContent":null})",
       {{"type", "object"}},
       "MCP structuredContent at $  has the wrong JSON type"},
      {R"({"content":[]})",
       {{"type", "null"}},
       "MCP tool advertised outputSchema but returned no structuredContent"},
      {R"({"content":[],"structuredContent":["a",1]})",
       {{"type", "array"}, {"items", {{"type", "string"}}}},
       "MCP structuredContent at $ /1 has the wrong JSON type"},
      {R"({"content":[],"structuredContent":"text"})", {{"type", "string"}}, nullptr},
  };
  for (const auto& c : typed) {
    SCOPED_TRACE(c.result);
    const CallToolResult result = CallToolResult::from_json(json::parse(c.result));
    try {
      check_structured_content(result, c.schema);
      EXPECT_EQ(c.failure, nullptr);
    } catch (const std::runtime_error& e) {
      // Stops here if the row expected success, so the string comparison below has an expected
      // text to work with.
      ASSERT_NE(c.failure, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.failure);
    }
  }
}

// Builds `levels` wrappings of `leaf` without recursion.
json nest(std::size_t levels, json leaf, const std::function<json(json)>& wrap) {
  // Each round moves the value built so far into one more layer. Copying it in place of that would
  // walk the whole depth again on each round, and the JSON library copies nested values
  // recursively, which 100,000 levels could turn into a stack overflow.
  for (std::size_t i = 0; i < levels; ++i) leaf = wrap(std::move(leaf));
  return leaf;
}

// Pairs with wrap_property_schema: one member "a" in the value for one properties level in the
// schema, so equal level counts line up.
json wrap_member(json inner) {
  json outer = json::object();
  outer["a"] = std::move(inner);
  return outer;
}

// One level gives {"properties":{"a":inner}}. It adds two JSON objects but counts as a single
// level of the schema, which the limit test below relies on.
json wrap_property_schema(json inner) {
  json properties = json::object();
  properties["a"] = std::move(inner);
  json outer = json::object();
  outer["properties"] = std::move(properties);
  return outer;
}

// Pairs with wrap_array: one array level in the value takes the validator one items level further
// down.
json wrap_items_schema(json inner) {
  json outer = json::object();
  outer["items"] = std::move(inner);
  return outer;
}

json wrap_array(json inner) {
  json outer = json::array();
  outer.push_back(std::move(inner));
  return outer;
}

void expect_too_deep(const json& value, const json& schema) {
  try {
    validate_against_schema(value, schema, "$ ");
    FAIL() << "expected the nesting limit";
  } catch (const std::runtime_error& e) {
    // A starts-with check, as the rest of the message is a path that can run to hundreds of
    // segments; the failure output is cut to 200 characters for the same reason.
    EXPECT_EQ(std::string(e.what()).rfind("MCP outputSchema nesting exceeds 256 levels at $ ", 0),
              0u)
        << std::string(e.what()).substr(0, 200);
  }
}

// The limit counts the levels the walk goes down, through properties, items, or a const or enum
// comparison. A value and its schema get the same number of layers, so the walk goes on to the
// leaf unless the limit stops it: max_schema_depth layers reach the integer 1 and pass, one more
// is refused.
TEST(SchemaValidation, NestingLimit) {
  const json leaf_schema = {{"type", "integer"}};

  // Exactly at the limit passes; one level more fails.
  EXPECT_NO_THROW(validate_against_schema(nest(max_schema_depth, 1, wrap_member),
                                          nest(max_schema_depth, leaf_schema, wrap_property_schema),
                                          "$ "));
  expect_too_deep(nest(max_schema_depth + 1, 1, wrap_member),
                  nest(max_schema_depth + 1, leaf_schema, wrap_property_schema));

  // 100,000 levels through "properties" and through "items": an exception, no stack overflow.
  expect_too_deep(nest(100000, 1, wrap_member), nest(100000, leaf_schema, wrap_property_schema));
  expect_too_deep(nest(100000, 1, wrap_array), nest(100000, leaf_schema, wrap_items_schema));

  // A deep "const" or "enum" compared with an equally deep value.
  const json deep = nest(100000, 1, wrap_array);
  // The const is built on its own but equals deep, so the comparison cannot end early on a
  // difference and has to go down until the limit stops it.
  json const_schema = json::object();
  const_schema["const"] = nest(100000, 1, wrap_array);
  expect_too_deep(deep, const_schema);
  json enum_schema = json::object();
  enum_schema["enum"] = json::array();
  enum_schema["enum"].push_back(nest(100000, 1, wrap_array));
  expect_too_deep(deep, enum_schema);

  // A deep value under a shallow schema is only walked as far as the schema goes.
  EXPECT_NO_THROW(
      validate_against_schema(deep, {{"type", "array"}, {"items", {{"type", "array"}}}}, "$ "));
  // Unequal shapes are decided before the limit matters.
  json shallow_const = json::object();
  // [1] against a nested array differs at the first element, a number against an array, so the
  // answer is an ordinary const mismatch and not the nesting message.
  shallow_const["const"] = json::array({1});
  try {
    validate_against_schema(deep, shallow_const, "$ ");
    FAIL() << "expected a const mismatch";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "MCP structuredContent at $  does not match const");
  }
}

// Whether `value` passes {"enum": candidates}; failures other than "not in
// enum" propagate.
bool in_enum(const json& value, const json& candidates) {
  try {
    validate_against_schema(value, json{{"enum", candidates}}, "$ ");
    return true;
  } catch (const std::runtime_error& e) {
    // A runtime_error with another text is reported as a test failure here, so a limit error is
    // not mistaken for "not a member".
    EXPECT_STREQ(e.what(), "MCP structuredContent at $  is not in enum");
    return false;
  }
}

// A short "enum" is scanned, a long one looked up by hash: both must agree
// with JSON equality, numbers compared by their exact value.
TEST(SchemaValidation, EnumMembershipShortAndLong) {
  struct EnumCase {
    const char* name;
    json value;
    json candidate;
    bool equal;
  };
  // A double has 53 bits of precision: 2^53 is exact, but 2^53 + 1 rounds to 2^53. Comparing
  // through double would therefore call the two equal, and the rows expect them to differ. 2^63 is
  // a power of two and exact as a double, so there the integer and the double are equal.
  const std::int64_t two_53 = std::int64_t{1} << 53;
  // Values that count as equal must also hash alike, or the long enum would miss them: 1 and 1.0,
  // -0.0 and 0, signed and unsigned 7, and objects that differ in written order or hold 1 against
  // 1.0.
  const EnumCase cases[] = {
      {"same string", "a", "a", true},
      {"integer and float of one value", 1, 1.0, true},
      {"negative zero", -0.0, 0, true},
      {"signed and unsigned integer", json(std::int64_t{7}), json(std::uint64_t{7}), true},
      {"unsigned above INT64_MAX is not -1", std::numeric_limits<std::uint64_t>::max(), -1, false},
      {"integers one apart beyond double precision", two_53 + 1, two_53, false},
      {"integer and the double it rounds to", two_53 + 1, static_cast<double>(two_53), false},
      {"integer and the same double beyond 2^53", json(std::uint64_t{1} << 63), 0x1p63, true},
      {"integer and a fraction", 2, 2.5, false},
      {"string and number", "1", 1, false},
      {"false and zero", false, 0, false},
      {"null", nullptr, nullptr, true},
      {"objects in any written order", json::parse(R"({"a":1,"b":[2,{"c":null}]})"),
       json::parse(R"({"b":[2,{"c":null}],"a":1.0})"), true},
      {"objects differing deep inside", json::parse(R"({"a":{"b":[1,2]}})"),
       json::parse(R"({"a":{"b":[1,3]}})"), false},
      {"arrays in another order", json::parse("[1,2]"), json::parse("[2,1]"), false},
      {"array and object", json::array(), json::object(), false},
  };
  for (const EnumCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(in_enum(c.value, json::array({c.candidate})), c.equal);
    json long_enum = json::array();
    // 32 string fillers put the candidate in place 33, so the lookup takes the route for long
    // enums. None of them equals a value in the table, so the expected answer stays that of the
    // single candidate.
    for (int i = 0; i < 32; ++i) long_enum.push_back("filler " + std::to_string(i));
    long_enum.push_back(c.candidate);
    EXPECT_EQ(in_enum(c.value, long_enum), c.equal);
  }
}

json repeated(const json& element, std::size_t times) {
  json array = json::array();
  for (std::size_t i = 0; i < times; ++i) array.push_back(element);
  return array;
}

// Shapes that cost one comparison per pair of (schema entry, value element)
// before: each must pass, in time linear in schema and value.
TEST(SchemaValidation, LargeSchemasAgainstLargeValuesPass) {
  // At this size a comparison per pair of schema entry and value element would mean 100,000 times
  // 100,000, or 10^10, steps. EXPECT_NO_THROW also shows that these shapes stay within the
  // validator's work budget.
  constexpr int kSize = 100000;

  // A long "enum" under "items", every element matching its last candidate.
  json numbers = json::array();
  // Candidates run from 0 to 99999 and the value repeats 99999, which a scan from the front would
  // find last.
  for (int i = 0; i < kSize; ++i) numbers.push_back(i);
  EXPECT_NO_THROW(validate_against_schema(repeated(kSize - 1, kSize),
                                          json{{"items", {{"enum", numbers}}}}, "$ "));

  // Long candidates sharing all but their last element.
  json rows = json::array();
  for (int i = 0; i < 1000; ++i) {
    json row = repeated(0, 999);
    // A row is 999 zeros and then its index, so telling two apart means reading to the last
    // element. Matching rows.back() 1,000 times against 1,000 rows of 1,000 elements would take
    // 10^9 steps by scanning.
    row.push_back(i);
    rows.push_back(std::move(row));
  }
  EXPECT_NO_THROW(validate_against_schema(repeated(rows.back(), 1000),
                                          json{{"items", {{"enum", rows}}}}, "$ "));

  // "required" and "type" arrays that repeat themselves.
  const json required = repeated("a", kSize);
  // The 100,000 objects each have the one member that the list names 100,000 times; walking the
  // full list for each object would be 10^10 lookups.
  EXPECT_NO_THROW(validate_against_schema(repeated(json{{"a", 1}}, kSize),
                                          json{{"items", {{"required", required}}}}, "$ "));
  json type = repeated("string", kSize);
  // The matching name stands after 100,000 misses, so a left-to-right scan for each element would
  // pay the full length each time.
  type.push_back("integer");
  EXPECT_NO_THROW(
      validate_against_schema(repeated(1, kSize), json{{"items", {{"type", type}}}}, "$ "));

  // Many listed properties, many small objects.
  json properties = json::object();
  // 100,000 listed properties meet objects with the one member p7: the work has to follow the
  // members of the value, not the length of the list.
  for (int i = 0; i < kSize; ++i) properties["p" + std::to_string(i)] = {{"type", "integer"}};
  EXPECT_NO_THROW(validate_against_schema(repeated(json{{"p7", 1}}, kSize),
                                          json{{"items", {{"properties", properties}}}}, "$ "));
}

// Puts a const for the full remaining value at each level of nested arrays. Two levels give
// {"const":[[1]],"items":{"const":[1],"items":{"const":1}}}, matched by [[1]].
json const_chain(std::size_t levels) {
  json value = 1;
  json schema = {{"const", 1}};
  for (std::size_t i = 0; i < levels; ++i) {
    // The value is wrapped before the schema, so the const of a level holds the array whose
    // element the items of that level check.
    value = json::array({value});
    schema = {{"const", value}, {"items", schema}};
  }
  return schema;
}

// A "const" at every level of a deep value compares each level's whole rest
// again: quadratic in the depth, however small schema and value are. That
// work is bounded: the validation is refused, not run for minutes.
TEST(SchemaValidation, WorkBudget) {
  // 200 levels stay below the nesting limit, so the work budget is what has to refuse this schema.
  const json chain = const_chain(200);
  const json schema = {{"items", chain}};
  // The outermost const is the full matching value, so the comparisons succeed and run to their
  // end.
  const json element = chain["const"];
  // Comparing one element costs about 200 + 199 + ... + 1, some 20,000 nested levels. Three
  // elements come to about 60,000 and pass; 2,000 come to about 40 million and are refused.
  EXPECT_NO_THROW(validate_against_schema(repeated(element, 3), schema, "$ "));
  try {
    validate_against_schema(repeated(element, 2000), schema, "$ ");
    ADD_FAILURE() << "expected the work budget";
  } catch (const std::runtime_error& e) {
    const std::string prefix = "MCP outputSchema validation exceeds " +
                               std::to_string(max_schema_work) + " steps of work at $ /";
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
  }
}

// Composition and references that a hostile server could make explode: cycles end at the
// nesting bound, fan-out at the work budget, each within a short time.
TEST(SchemaValidation, CompositionStaysBounded) {
  // The value does not get deeper here, so following a reference must itself count as a level;
  // otherwise the walk would not end.
  expect_too_deep(1, json::parse(R"({"$ref":"#"})"));
  // The same kind of cycle through anyOf: the limit error has to end the whole validation and must
  // not be taken for a branch that failed to match.
  expect_too_deep(
      1, json::parse(R"({"$defs":{"a":{"anyOf":[{"$ref":"#/$defs/a"}]}},"$ref":"#/$defs/a"})"));

  // Two branches per level, 40 levels, each branch naming the next level: 2^40 walks.
  const auto fan_out = [](const char* keyword, const json& leaf) {
    // The schema stays small, 41 definitions, while the walks double per level: d0 names d1 twice,
    // d1 names d2 twice, and so on to d40, the leaf. With two levels in place of 40 there would be
    // four walks.
    json schema = json::object();
    for (int level = 0; level < 40; ++level) {
      const json next = {{"$ref", "#/$defs/d" + std::to_string(level + 1)}};
      schema["$defs"]["d" + std::to_string(level)] = {{keyword, json::array({next, next})}};
    }
    schema["$defs"]["d40"] = leaf;
    schema["$ref"] = "#/$defs/d0";
    return schema;
  };
  struct Hostile {
    const char* keyword;
    json leaf;
  };
  // The leaves keep a keyword from stopping at its first branch: anyOf can stop on a match, so its
  // leaf is false; allOf can stop on a failure, so its leaf is true. oneOf needs both branches
  // either way: with a true leaf d39 matches twice and fails, so from d38 up no branch matches.
  const Hostile cases[] = {{"anyOf", false}, {"allOf", true}, {"oneOf", false}, {"oneOf", true}};
  for (const Hostile& c : cases) {
    SCOPED_TRACE(std::string(c.keyword) + " " + c.leaf.dump());
    // Ends at the work budget, not after the 2^40 walks.
    try {
      validate_against_schema(json::array({1}), fan_out(c.keyword, c.leaf), "$ ");
      ADD_FAILURE() << "expected the work budget";
    } catch (const std::runtime_error& e) {
      // The wording differs from that of the nesting limit, so this shows that the budget ended
      // the run and not the depth.
      EXPECT_EQ(std::string(e.what()).rfind("MCP outputSchema validation exceeds", 0), 0u)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace orvane::mcp
