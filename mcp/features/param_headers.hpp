#pragma once

// Tool arguments mirrored into HTTP headers: a property of a tool's inputSchema annotated with
// "x-mcp-header": "Name" is sent as the header "Mcp-Param-Name" with the argument's value, so
// that intermediaries can route on it without reading the body. Pure functions, no I/O.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "mcp/session/lifecycle.hpp"

namespace orvane::mcp::detail {

// Most annotated properties one tool may have, and the longest annotation, walked schema depth
// and header value: a server's schema decides how many headers each call carries.
inline constexpr std::size_t max_param_headers = 64;
inline constexpr std::size_t max_param_header_name_bytes = 256;
inline constexpr std::size_t max_param_schema_depth = 64;
inline constexpr std::size_t max_param_header_value_bytes = 8 * 1024;

// One annotated property: the chain of "properties" keys from the schema's root, and the name
// the header carries after "Mcp-Param-" (as the server spelled it).
struct ParamHeader {
  std::vector<std::string> path;
  std::string name;
};

// The annotated properties of `input_schema`, in key order. Throws std::invalid_argument
// with the reason when an annotation is invalid: not a non-empty token, not unique ignoring
// case, on a property whose type is not string, integer or boolean, or not reachable from the
// root through "properties" alone (under items, a composition, a condition, $defs, ...).
ORVANE_API std::vector<ParamHeader> read_param_headers(const json& input_schema);

// Why `tool` (one entry of a tools/list result) must be left out of the listing: an
// "MCP tool ..." text naming the tool and the rule broken, for the caller to log once; none
// when its annotations are valid or it has none.
ORVANE_API std::optional<std::string> invalid_param_headers_reason(const json& tool);

// A header value as sent: `value` itself when it is printable ASCII (tab allowed) without
// leading or trailing whitespace, else "=?base64?{base64 of its bytes}?=" (also for an empty
// value and for one that already looks like that form). Serves "Mcp-Name" as well.
ORVANE_API std::string encode_header_value(std::string_view value);

// The "Mcp-Param-{Name}" headers of a call with `arguments` (an object, or null for none): one
// per annotated property whose value is present and not null. Strings go as they are,
// integers in decimal, booleans as "true"/"false", each through encode_header_value. Throws
// std::invalid_argument when a value is of another type, an integer outside +-(2^53-1), or a
// string over max_param_header_value_bytes.
ORVANE_API MessageHeaders param_headers(const std::vector<ParamHeader>& annotated,
                                        const json& arguments);

// The same from the tool's inputSchema (read_param_headers, then the above).
ORVANE_API MessageHeaders param_headers(const json& input_schema, const json& arguments);

}  // namespace orvane::mcp::detail
