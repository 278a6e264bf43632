#include "mcp/json_limits.hpp"

#include <string>

namespace orvane::mcp::detail {
namespace {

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

}  // namespace

json parse_json_bounded(std::string_view text, std::size_t max_depth) {
  check_depth(text, max_depth);
  return json::parse(text.begin(), text.end());
}

}  // namespace orvane::mcp::detail
