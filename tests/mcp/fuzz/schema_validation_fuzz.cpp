// libFuzzer target for output-schema validation. The input is a schema and a value, two JSON
// texts separated by the first line feed, each read with the depth-bounded parse used for peer
// JSON.
//
// Properties: validation throws only std::runtime_error and std::invalid_argument, with one of
// the documented messages naming a path that exists in the value (and, for property failures,
// a key the object lacks or holds); its outcome is the same on a second run and on copies;
// check_structured_content agrees with it; and a value passes a schema derived from it (its
// const, and its types, properties, required keys and items) unless it nests too deep.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interfaces/mcp_types.hpp"
#include "mcp/features/schema_validation.hpp"
#include "mcp/session/json_limits.hpp"
#include "tests/mcp/fuzz/fuzz_check.hpp"

namespace {

using orvane::json;
using orvane::fuzz::check;
using orvane::mcp::max_schema_depth;

struct Outcome {
  enum class Kind { Pass, Runtime, InvalidArgument } kind = Kind::Pass;
  std::string message;
  bool operator==(const Outcome&) const = default;
};

template <typename Check>
Outcome outcome_of(Check&& run) {
  try {
    run();
    return {};
  } catch (const std::invalid_argument& e) {
    return {Outcome::Kind::InvalidArgument, e.what()};
  } catch (const std::runtime_error& e) {
    return {Outcome::Kind::Runtime, e.what()};
  }
  // Anything else escapes and ends the run as a crash.
}

Outcome validate(const json& value, const json& schema) {
  return outcome_of([&] { orvane::mcp::validate_against_schema(value, schema, "$ "); });
}

// Every location of the value with its path as the validator writes it.
void collect_paths(const json& value, std::string path,
                   std::vector<std::pair<std::string, const json*>>& out) {
  out.emplace_back(path, &value);
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      collect_paths(it.value(), path + "/" + it.key(), out);
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      collect_paths(value[i], path + "/" + std::to_string(i), out);
  }
}

bool known_type(std::string_view name) {
  for (const std::string_view known :
       {"null", "boolean", "object", "number", "array", "integer", "string"}) {
    if (name == known) return true;
  }
  return false;
}

// Whether `message` is one of the documented failure texts for some location of the value.
bool documented_failure(const std::string& message,
                        const std::vector<std::pair<std::string, const json*>>& paths) {
  const std::string content = "MCP structuredContent at ";
  const std::string schema = "MCP outputSchema at ";
  const std::string deep =
      "MCP outputSchema nesting exceeds " + std::to_string(max_schema_depth) + " levels at ";
  const std::string work = "MCP outputSchema validation exceeds " +
                           std::to_string(orvane::mcp::max_schema_work) + " steps of work at ";
  const std::string_view whole_schema = "MCP outputSchema ";
  if (message == "MCP outputSchema $schema must be a string" ||
      (message.starts_with("MCP outputSchema dialect ") &&
       message.ends_with(" is not supported (supported: JSON Schema 2020-12, 2019-09, draft-07)")))
    return true;
  for (const auto& [path, node] : paths) {
    if (message == schema + path + " must be an object or a boolean" || message == deep + path ||
        message == work + path) {
      return true;
    }
    if (message.starts_with(whole_schema)) {
      const std::string_view what = std::string_view(message).substr(whole_schema.size());
      for (const char* keyword : {"allOf", "anyOf", "oneOf"}) {
        if (what == std::string(keyword) + " at " + path + " must be a non-empty array")
          return true;
      }
      if (what == "$ref at " + path + " must be a string") return true;
      if (what.starts_with("$ref ") &&
          (what.ends_with(" at " + path + " does not resolve") ||
           what.ends_with(" at " + path +
                          " is not a local reference (#...); other documents are not fetched")))
        return true;
    }
    if (!message.starts_with(content + path)) continue;
    const std::string_view rest = std::string_view(message).substr(content.size() + path.size());
    if (rest == " does not match const" || rest == " is not in enum" ||
        rest == " has the wrong JSON type" || rest == " is refused by a false schema" ||
        rest == " matches none of anyOf" || rest == " matches none of oneOf" ||
        rest == " matches more than one of oneOf" || rest == " matches the schema of not") {
      return true;
    }
    constexpr std::string_view missing = " is missing required property ";
    constexpr std::string_view unexpected = " has unexpected property ";
    if (rest.starts_with(missing) && node->is_object() &&
        !node->contains(rest.substr(missing.size()))) {
      return true;
    }
    if (rest.starts_with(unexpected) && node->is_object() &&
        node->contains(rest.substr(unexpected.size()))) {
      return true;
    }
  }
  return false;
}

// A schema every value of this shape passes.
json schema_of(const json& value) {
  json schema = json::object();
  if (value.is_object()) {
    schema["type"] = "object";
    json properties = json::object();
    json required = json::array();
    for (auto it = value.begin(); it != value.end(); ++it) {
      properties[it.key()] = schema_of(it.value());
      required.push_back(it.key());
    }
    schema["properties"] = std::move(properties);
    schema["required"] = std::move(required);
    schema["additionalProperties"] = false;
  } else if (value.is_array()) {
    schema["type"] = "array";
    schema["items"] = json{{"enum", value}};
  } else if (value.is_number_integer()) {
    schema["type"] = json::array({"string", "integer"});
  } else {
    schema["type"] = value.is_number()    ? "number"
                     : value.is_string()  ? "string"
                     : value.is_boolean() ? "boolean"
                                          : "null";
  }
  return schema;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::size_t split = input.find('\n');
  if (split == std::string_view::npos) return 0;
  json schema;
  json value;
  try {
    schema = orvane::mcp::detail::parse_json_bounded(input.substr(0, split));
    value = orvane::mcp::detail::parse_json_bounded(input.substr(split + 1));
  } catch (const json::exception&) {
    return 0;
  }

  const Outcome first = validate(value, schema);
  check(validate(value, schema) == first, "a second run differs");
  const json value_copy = value;
  const json schema_copy = schema;
  check(validate(value_copy, schema_copy) == first, "a run on copies differs");

  if (first.kind == Outcome::Kind::InvalidArgument) {
    constexpr std::string_view prefix = "unsupported JSON Schema type: ";
    check(first.message.starts_with(prefix) &&
              !known_type(std::string_view(first.message).substr(prefix.size())),
          "undocumented invalid_argument:", first.message);
  } else if (first.kind == Outcome::Kind::Runtime) {
    std::vector<std::pair<std::string, const json*>> paths;
    collect_paths(value, "$ ", paths);
    check(documented_failure(first.message, paths), "undocumented failure:", first.message);
  }

  orvane::mcp::CallToolResult result;
  result.structured_content = value;
  const Outcome whole = outcome_of([&] { orvane::mcp::check_structured_content(result, schema); });
  if (schema.is_null()) {
    check(whole == Outcome{}, "a null schema rejected a result");
  } else if (value.is_null()) {
    check(whole == Outcome{Outcome::Kind::Runtime,
                           "MCP tool advertised outputSchema but returned no structuredContent"},
          "a result without structured content was not refused");
  } else {
    check(whole == first, "check_structured_content differs from validate_against_schema");
  }

  // Derived schemas compare whole values; keep clear of the nesting bound.
  if (orvane::fuzz::json_depth(value) < max_schema_depth / 2) {
    check(validate(value, json{{"const", value}}) == Outcome{}, "a value does not match itself",
          validate(value, json{{"const", value}}).message);
    const Outcome derived = validate(value, schema_of(value));
    check(derived == Outcome{}, "a value fails the schema of its own shape:", derived.message);
  }
  return 0;
}
