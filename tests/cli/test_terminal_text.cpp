// The escaping that every human-readable print of server text goes through,
// byte by byte: what passes, what is escaped and how, and that the JSON form
// still parses to the same value.
#include <gtest/gtest.h>

#include <string>

#include "cli/terminal_text.hpp"

namespace orvane::cli {
namespace {

TEST(TerminalText, EscapesWhatATerminalWouldActOn) {
  const struct {
    const char* what;
    std::string text;
    std::string shown;  // terminal_text
    std::string line;   // terminal_line
  } cases[] = {
      {"printable ASCII", "a b~", "a b~", "a b~"},
      {"newline and tab", "a\nb\tc", "a\nb\tc", "a\\x0ab\\x09c"},
      {"CR LF ends a line", "a\r\nb", "a\r\nb", "a\\x0d\\x0ab"},
      {"bare CR", "a\rb", "a\\x0db", "a\\x0db"},
      {"CR at the end", "a\r", "a\\x0d", "a\\x0d"},
      {"ESC, BEL, NUL", std::string("\x1b[2J\x07\0.", 7), "\\x1b[2J\\x07\\x00.",
       "\\x1b[2J\\x07\\x00."},
      {"DEL", "\x7f", "\\x7f", "\\x7f"},
      {"C1 controls", "\xc2\x80\xc2\x9b\xc2\x9f", "\\u0080\\u009b\\u009f", "\\u0080\\u009b\\u009f"},
      {"first character after C1 passes", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},
      {"bidirectional overrides and isolates", "\xe2\x80\xae\xe2\x81\xa6\xe2\x80\x8f\xd8\x9c",
       "\\u202e\\u2066\\u200f\\u061c", "\\u202e\\u2066\\u200f\\u061c"},
      {"letters and symbols of other scripts", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82",
       "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82"},
      {"stray bytes", "\xff\xfe", "\\xff\\xfe", "\\xff\\xfe"},
      {"overlong form", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
      {"encoded surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
      {"cut short at the end", "a\xe2\x80", "a\\xe2\\x80", "a\\xe2\\x80"},
      {"cut short by a control", "\xe2\x1b", "\\xe2\\x1b", "\\xe2\\x1b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(terminal_text(c.text), c.shown);
    EXPECT_EQ(terminal_line(c.text), c.line);
  }
  EXPECT_EQ(quoted_value("a\nb"), "'a\\x0ab'");
}

TEST(TerminalText, JsonStaysExactAndNeverThrows) {
  const json value = {{"k\xc2\x9b", "\x1b\r\n\x7f\xc2\x85\xe2\x80\xae \xc3\xa9"}};
  const std::string text = terminal_json(value);
  EXPECT_EQ(text, "{\n  \"k\\u009b\": \"\\u001b\\r\\n\\u007f\\u0085\\u202e \xc3\xa9\"\n}");
  EXPECT_EQ(json::parse(text), value);

  // Invalid UTF-8 inside a value reads as U+FFFD instead of throwing.
  const json broken = std::string("a\xff");
  EXPECT_EQ(terminal_json(broken), "\"a\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace orvane::cli
