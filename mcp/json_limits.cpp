#include "mcp/json_limits.hpp"

#include <string>

namespace orvane::mcp::detail {
namespace {

// The library's lexer takes a NUL byte as the end of the text, so whatever follows a complete
// value would be ignored; valid JSON never holds a raw NUL (strings must escape it).
[[noreturn]] void throw_nul_byte(std::size_t byte) {
  throw json::parse_error::create(
      101, byte, "syntax error while parsing value - unexpected NUL byte; expected end of input",
      nullptr);
}

[[noreturn]] void throw_too_deep(std::size_t byte, std::size_t max_depth) {
  throw json::parse_error::create(101, byte,
                                  "syntax error while parsing value - nesting depth limit of " +
                                      std::to_string(max_depth) + " levels exceeded",
                                  nullptr);
}

// Tracks bracket depth outside of strings. For valid JSON this is exactly the
// nesting depth; for invalid JSON it may differ, which only decides which of
// two parse errors is reported.
void check_depth(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '\0':
        throw_nul_byte(i + 1);
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) throw_too_deep(i + 1, max_depth);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
}

// "[json.exception.out_of_range.406] number overflow ..." without its bracketed id.
std::string without_exception_id(std::string_view what) {
  const std::size_t end = what.find("] ");
  return std::string(end == std::string_view::npos ? what : what.substr(end + 2));
}

}  // namespace

json parse_json_bounded(std::string_view text, std::size_t max_depth) {
  check_depth(text, max_depth);
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::out_of_range& e) {
    // A number beyond the range of double is text the peer should not have sent, like any
    // other malformed text; the library alone reports it as out_of_range (406).
    throw json::parse_error::create(101, 0, without_exception_id(e.what()), nullptr);
  }
}

}  // namespace orvane::mcp::detail
