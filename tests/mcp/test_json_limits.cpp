// The depth-bounded parse of peer JSON: every text it refuses is refused as json::parse_error,
// the type both transports turn into a protocol error.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "mcp/session/json_limits.hpp"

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

// Ill-formed sequences become one U+FFFD each, as a UTF-8 decoder replaces them, however the
// text is cut into pieces.
TEST(Utf8Repair, ReplacesEachIllFormedSequenceWhereverThePiecesAreCut) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    const char* what;
    std::string text;
    std::optional<std::string> repaired;  // none: well-formed
  } cases[] = {
      {"ascii", "{\"a\":\"plain text, long enough for words\"}", std::nullopt},
      {"every length of sequence", "a\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD",
       std::nullopt},
      {"stray continuation",
       "a\x80"
       "b",
       "a" + r + "b"},
      {"invalid leads", "\xC0\xAF\xF5\xFF", r + r + r + r},
      {"truncated, then ascii", "\xE2\x82x", r + "x"},
      {"truncated at the end", "ab\xF0\x9F\x98", "ab" + r},
      {"overlong three bytes", "\xE0\x80\x80", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"lead after a lead", "\xC3\xC3\xA9", r + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8_repaired(c.text), c.repaired);
    const std::string expected = c.repaired.value_or(c.text);
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      for (std::size_t second = cut; second <= c.text.size(); ++second) {
        std::string out;
        bool replaced_any = false;
        const Utf8Repair::Sink sink = [&](std::string_view piece, bool replaced) {
          if (replaced) {
            EXPECT_EQ(piece, r);
          }
          out.append(piece);
          replaced_any = replaced_any || replaced;
        };
        Utf8Repair repair;
        repair.feed(std::string_view(c.text).substr(0, cut), sink);
        repair.feed(std::string_view(c.text).substr(cut, second - cut), sink);
        repair.feed(std::string_view(c.text).substr(second), sink);
        repair.finish(sink);
        EXPECT_EQ(out, expected) << "cut at " << cut << " and " << second;
        EXPECT_EQ(replaced_any, c.repaired.has_value());
      }
    }
  }
}

}  // namespace
}  // namespace orvane::mcp::detail
