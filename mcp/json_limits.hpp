#pragma once

#include <cstddef>
#include <string_view>

#include "interfaces/export.hpp"
#include "interfaces/json.hpp"

namespace orvane::mcp::detail {

// Deepest nesting of arrays and objects accepted from a peer. Copying,
// comparing and serialising a value recurse once per level, so an unbounded
// depth would let a peer overflow the stack long after parsing succeeded.
inline constexpr std::size_t max_json_depth = 512;

// Parses one JSON text received from a peer. Malformed text (a NUL byte and a
// number beyond the range of double included), and text nested more than
// `max_depth` levels deep, throw json::parse_error. The depth check
// is a flat scan of the text, so it cannot itself exhaust the stack.
ORVANE_API json parse_json_bounded(std::string_view text, std::size_t max_depth = max_json_depth);

}  // namespace orvane::mcp::detail
