#include "mcp/schema_validation.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvane::mcp {
namespace {

constexpr std::string_view kRootPath = "$ ";

[[noreturn]] void throw_content_failure(const std::string& path, std::string_view suffix) {
  std::string message = "MCP structuredContent at ";
  message += path;
  message += suffix;
  throw std::runtime_error(message);
}

[[noreturn]] void throw_too_deep(const std::string& path) {
  throw std::runtime_error("MCP outputSchema nesting exceeds " + std::to_string(max_schema_depth) +
                           " levels at " + path);
}

// Deep equality with the semantics of json's operator== (1 equals 1.0, NaN
// equals nothing), but depth-bounded: the library's own comparison recurses
// without limit.
bool equal_bounded(const json& a, const json& b, std::size_t depth, const std::string& path) {
  if (!a.is_structured() && !b.is_structured()) return a == b;
  if (depth > max_schema_depth) throw_too_deep(path);
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!equal_bounded(a[i], b[i], depth + 1, path)) return false;
    }
    return true;
  }
  for (auto it = a.begin(); it != a.end(); ++it) {
    auto other = b.find(it.key());
    if (other == b.end() || !equal_bounded(it.value(), *other, depth + 1, path)) return false;
  }
  return true;
}

bool type_accepts(const json& value, const json& type) {
  if (type.is_string()) return json_type_matches(value, type.get_ref<const std::string&>());
  if (!type.is_array()) return false;
  for (const json& name : type) {
    if (name.is_string() && json_type_matches(value, name.get_ref<const std::string&>())) {
      return true;
    }
  }
  return false;
}

// An absent or null "properties" counts as the empty object.
const json& properties_of(const json& schema) {
  static const json empty = json::object();
  auto it = schema.find("properties");
  return (it == schema.end() || it->is_null()) ? empty : *it;
}

// `path` is one buffer shared by the whole walk: each step appends its
// segment and truncates it again, so building paths costs no more than the
// keys and indexes it visits.
void validate_at(const json& value, const json& schema, std::string& path, std::size_t depth);

void validate_child(const json& value, const json& schema, std::string& path, std::size_t depth,
                    std::string_view segment) {
  const std::size_t mark = path.size();
  path += '/';
  path += segment;
  validate_at(value, schema, path, depth + 1);
  path.resize(mark);
}

void validate_object(const json& value, const json& schema, std::string& path, std::size_t depth) {
  if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
    for (const json& key : *required) {
      if (key.is_string() && !value.contains(key.get_ref<const std::string&>())) {
        throw_content_failure(path,
                              " is missing required property " + key.get_ref<const std::string&>());
      }
    }
  }

  const json& properties = properties_of(schema);
  if (properties.is_object()) {
    for (auto it = properties.begin(); it != properties.end(); ++it) {
      auto member = value.find(it.key());
      if (member != value.end()) validate_child(*member, it.value(), path, depth, it.key());
    }
  }

  // Only a literal false forbids extra members; a schema object allows them
  // unchecked.
  auto additional = schema.find("additionalProperties");
  if (additional != schema.end() && additional->is_boolean() && !additional->get<bool>() &&
      properties.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!properties.contains(it.key())) {
        throw_content_failure(path, " has unexpected property " + it.key());
      }
    }
  }
}

void validate_at(const json& value, const json& schema, std::string& path, std::size_t depth) {
  if (depth > max_schema_depth) throw_too_deep(path);
  if (!schema.is_object()) {
    throw std::runtime_error("MCP outputSchema at " + path + " must be an object");
  }

  if (auto it = schema.find("const");
      it != schema.end() && !equal_bounded(value, *it, depth, path)) {
    throw_content_failure(path, " does not match const");
  }
  if (auto it = schema.find("enum"); it != schema.end() && it->is_array()) {
    bool found = false;
    for (const json& candidate : *it) {
      if (equal_bounded(value, candidate, depth, path)) {
        found = true;
        break;
      }
    }
    if (!found) throw_content_failure(path, " is not in enum");
  }
  if (auto it = schema.find("type"); it != schema.end() && !type_accepts(value, *it)) {
    throw_content_failure(path, " has the wrong JSON type");
  }

  if (value.is_object()) validate_object(value, schema, path, depth);

  if (value.is_array()) {
    auto items = schema.find("items");
    if (items != schema.end() && items->is_object()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        validate_child(value[i], *items, path, depth, std::to_string(i));
      }
    }
  }
}

}  // namespace

void check_structured_content(const CallToolResult& result, const json& schema) {
  if (schema.is_null()) return;
  if (result.structured_content.is_null()) {
    throw std::runtime_error("MCP tool advertised outputSchema but returned no structuredContent");
  }
  validate_against_schema(result.structured_content, schema, std::string(kRootPath));
}

void validate_against_schema(const json& value, const json& schema, const std::string& path) {
  std::string buffer = path;
  validate_at(value, schema, buffer, 0);
}

bool json_type_matches(const json& value, const std::string& type) {
  if (type == "null") return value.is_null();
  if (type == "boolean") return value.is_boolean();
  if (type == "object") return value.is_object();
  if (type == "number") return value.is_number();
  if (type == "array") return value.is_array();
  if (type == "integer") return value.is_number_integer();
  if (type == "string") return value.is_string();
  throw std::invalid_argument("unsupported JSON Schema type: " + type);
}

}  // namespace orvane::mcp
