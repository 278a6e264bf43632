#pragma once

#include <cstddef>
#include <string>

#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "interfaces/mcp_types.hpp"

namespace orvane::mcp {

// Deepest nesting below the root that validation follows, counted in
// "properties"/"items"/"additionalProperties" steps, one per subschema applied
// by "$ref", "allOf", "anyOf", "oneOf", "not", "if"/"then"/"else" (so that a
// reference cycle ends here), plus the levels of a "const" or "enum" value.
// Realistic output schemas nest a few levels; the bound keeps a hostile or
// runaway schema built in-process from exhausting the stack. Exceeding it
// throws std::runtime_error("MCP outputSchema nesting exceeds ...").
inline constexpr std::size_t max_schema_depth = 256;

// Most work one validation may spend: comparing and hashing values for
// "const" and "enum", counted in JSON values (a string or key counts once
// more per 64 bytes), and 4 for each subschema applied to a value. This
// bounds what hashing cannot make linear (crafted hash collisions, "const"
// and "enum" repeated at every level of a deep value) and what composition
// multiplies (branches that each reach the next level twice), so that no
// result runs for more than about a second after the call's deadline checks
// are over. A schema and result that each fit in one message need a fraction
// of it when honest. Exceeding it throws
// std::runtime_error("MCP outputSchema validation exceeds ...").
inline constexpr std::size_t max_schema_work = std::size_t{1} << 25;

// Checks a tool result's structured content, of any JSON type (null too when
// the result carries the member), against the tool's advertised output
// schema; a null schema accepts everything. Throws std::runtime_error on the
// first violation or malformed (sub)schema, std::invalid_argument for an
// unsupported "type" name.
ORVANE_API void check_structured_content(const CallToolResult& result, const json& schema);

// Checks one value against one schema (an object or a boolean), reporting
// failures at `path` ("$ " for the root). JSON Schema 2020-12 when the root
// has no "$schema"; 2019-09 and draft-07 by name (draft-07: a "$ref" stands
// for its whole schema), any other "$schema" refused ("MCP outputSchema
// dialect ... is not supported"). Understands "const", "enum", "type",
// "required", "properties", "additionalProperties", "items" (a schema, not
// the tuple form), "$ref", "allOf", "anyOf", "oneOf", "not" and
// "if"/"then"/"else"; ignores other keywords. "$ref" is local only: "#" or
// "#/json/pointer", optionally after the root's "$id"; another document is
// never fetched and is refused, as is a pointer that resolves to nothing
// (anchors are not resolved). Throws as check_structured_content. Cost
// linear in the sizes of schema and value without composition, and bounded
// by max_schema_depth and max_schema_work with it.
ORVANE_API void validate_against_schema(const json& value, const json& schema,
                                        const std::string& path);

// Whether `value` is of the JSON Schema type `type`; throws
// std::invalid_argument("unsupported JSON Schema type: ...") for other names.
ORVANE_API bool json_type_matches(const json& value, const std::string& type);

}  // namespace orvane::mcp
