// The depth-bounded parse of peer JSON: every text it refuses is refused as json::parse_error,
// the type both transports turn into a protocol error.
#include <gtest/gtest.h>

#include <string>

#include "mcp/json_limits.hpp"

namespace orvane::mcp::detail {
namespace {

using namespace std::string_literals;

TEST(ParseJsonBounded, RefusesMalformedTextAsParseError) {
  const struct {
    const char* what;
    std::string text;
    const char* message;  // a part of the error's text
  } cases[] = {
      // The library's lexer stops at a NUL and would take the value before it.
      {"NUL after a value", "{\"id\":1}\0{\"id\":2}"s, "unexpected NUL byte"},
      {"NUL after a scalar", "1\0"s, "unexpected NUL byte"},
      // The library reports these as out_of_range, which no caller expects.
      {"number beyond double", R"({"id":1,"result":1e400})", "number overflow parsing '1e400'"},
      {"negative number beyond double", "[-1.5e999]", "number overflow"},
      {"too deep", "[[[]]]", "nesting depth limit of 2 levels exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      parse_json_bounded(c.text, 2);
      ADD_FAILURE() << "accepted";
    } catch (const json::parse_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(ParseJsonBounded, KeepsWhatValidTextMeans) {
  EXPECT_EQ(parse_json_bounded(R"(["\u0000", "[[[", 1e308, -0.0])", 1),
            json::parse(R"(["\u0000", "[[[", 1e308, -0.0])"));
  EXPECT_EQ(parse_json_bounded("\xEF\xBB\xBF{\"a\":[1]}", 2), json::parse(R"({"a":[1]})"));
}

}  // namespace
}  // namespace orvane::mcp::detail
