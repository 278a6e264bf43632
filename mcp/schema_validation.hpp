#pragma once

#include <cstddef>
#include <string>

#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "interfaces/mcp_types.hpp"

namespace orvane::mcp {

// Deepest nesting below the root that validation follows, counted in
// "properties"/"items" steps plus the levels of a "const" or "enum" value.
// Realistic output schemas nest a few levels; the bound keeps a hostile or
// runaway schema built in-process from exhausting the stack. Exceeding it
// throws std::runtime_error("MCP outputSchema nesting exceeds ...").
inline constexpr std::size_t max_schema_depth = 256;

// Checks a tool result's structured content against the tool's advertised
// output schema; a null schema accepts everything. Throws std::runtime_error
// on the first violation or malformed (sub)schema, std::invalid_argument for
// an unsupported "type" name.
ORVANE_API void check_structured_content(const CallToolResult& result, const json& schema);

// Checks one value against one schema object, reporting failures at `path`
// ("$ " for the root). Understands "const", "enum", "type", "required",
// "properties", "additionalProperties" and "items"; ignores other keywords.
// Throws as check_structured_content. Linear in the size of the value.
ORVANE_API void validate_against_schema(const json& value, const json& schema,
                                        const std::string& path);

// Whether `value` is of the JSON Schema type `type`; throws
// std::invalid_argument("unsupported JSON Schema type: ...") for other names.
ORVANE_API bool json_type_matches(const json& value, const std::string& type);

}  // namespace orvane::mcp
