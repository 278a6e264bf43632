// The x-mcp-header annotations of a tool's inputSchema: their checks, and the headers a call
// carries for them.
#include "mcp/features/param_headers.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <utility>

#include "mcp/session/transport_errors.hpp"

namespace orvane::mcp::detail {
namespace {

constexpr std::string_view annotation_key = "x-mcp-header";
constexpr std::string_view param_header_prefix = "Mcp-Param-";
// These two markers wrap a value sent as base64. A plain value that already looks wrapped must be
// encoded too, or the receiver would decode it.
constexpr std::string_view base64_open = "=?base64?";
constexpr std::string_view base64_close = "?=";
// The integers a double holds exactly: the peer may read the value as one.
constexpr std::int64_t max_safe_integer = (std::int64_t{1} << 53) - 1;

// Keywords whose value is one subschema, an array of them, or a map of them. An annotation
// under any of these is not reachable through "properties" alone.
constexpr std::array<std::string_view, 12> single_subschema_keys = {"items",
                                                                    "additionalProperties",
                                                                    "not",
                                                                    "if",
                                                                    "then",
                                                                    "else",
                                                                    "contains",
                                                                    "propertyNames",
                                                                    "unevaluatedItems",
                                                                    "unevaluatedProperties",
                                                                    "additionalItems",
                                                                    "contentSchema"};
// "items" stands here and among the single keys because it may hold an array or one schema. The
// walk tries the array form first and falls back to the single one.
constexpr std::array<std::string_view, 5> array_subschema_keys = {"allOf", "anyOf", "oneOf",
                                                                  "prefixItems", "items"};
// A "dependencies" entry may be a list of names instead of a schema; the walk returns at once from
// such a value, since it is not an object.
constexpr std::array<std::string_view, 5> map_subschema_keys = {
    "patternProperties", "$defs", "definitions", "dependentSchemas", "dependencies"};

// Compares against ASCII ranges directly, so the result does not depend on the locale.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (!is_tchar(c)) return false;
  return true;
}

// Folds ASCII letters only, which is enough because names pass is_token first.
std::string lowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

bool is_header_type(const json& type) {
  return type.is_string() && (type == "string" || type == "integer" || type == "boolean");
}

// A single allowed type, or a list of them maybe with "null" (a null argument sends nothing).
bool has_header_type(const json& schema) {
  const auto type = schema.find("type");
  if (type == schema.end()) return false;
  if (!type->is_array()) return is_header_type(*type);
  // Stays false until a usable type is seen, so ["null"] alone is refused. ["string","null"] is
  // accepted, and ["string","number"] fails at "number".
  bool any = false;
  for (const json& entry : *type) {
    if (entry == "null") continue;
    if (!is_header_type(entry)) return false;
    any = true;
  }
  return any;
}

// The root has no steps and is shown as "/", so a message always names some place.
std::string pointer_of(const std::vector<std::string>& steps) {
  std::string pointer;
  for (const std::string& step : steps) pointer += "/" + step;
  return pointer.empty() ? "/" : pointer;
}

[[noreturn]] void throw_invalid(const std::string& what, const std::vector<std::string>& at) {
  throw std::invalid_argument("MCP x-mcp-header " + what + " at " +
                              escaped_for_message(pointer_of(at), 128));
}

// Walks one schema. `path` holds the properties keys from the root while every step was
// one; `at` is where the walk is, for messages.
class AnnotationWalk {
 public:
  // Annotations in the order the walk meets them, a schema before those nested in it. Complete
  // only if schema() returned without throwing.
  std::vector<ParamHeader> found;

  // A null `path` means the walk has left the chain of "properties", and it stays null for
  // everything below. The walk still goes on there, so that a misplaced annotation is reported
  // instead of ignored.
  void schema(const json& node, std::vector<std::string>& at, const std::vector<std::string>* path,
              std::size_t depth = 0) {
    // A schema may also be plain true or false, which has nothing to search.
    if (!node.is_object()) return;
    // The root is depth 0, so a schema at exactly the limit is still read. The bound keeps a
    // deeply nested schema from exhausting the stack through recursion.
    if (depth > max_param_schema_depth)
      throw std::invalid_argument("MCP x-mcp-header search passed " +
                                  std::to_string(max_param_schema_depth) +
                                  " levels of schema nesting");
    if (const auto it = node.find(annotation_key); it != node.end())
      annotation(node, *it, at, path);
    // Each push onto `at` has its pop in the same iteration. An exception skips the pops, which
    // does no harm because the walk is then abandoned.
    for (const auto& [key, value] : node.items()) {
      at.push_back(key);
      // Names under "properties" are data, not keywords: a property called "items" is walked as a
      // property. For one called region, `at` gains "properties" and "region" while `path` gains
      // only "region".
      if (key == "properties" && value.is_object()) {
        for (const auto& [name, property] : value.items()) {
          at.push_back(name);
          if (path) {
            // Each property extends its own copy, so siblings do not see each other's steps.
            std::vector<std::string> deeper = *path;
            deeper.push_back(name);
            schema(property, at, &deeper, depth + 1);
          } else {
            schema(property, at, nullptr, depth + 1);
          }
          at.pop_back();
        }
      } else if (is_one_of(array_subschema_keys, key) && value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
          at.push_back(std::to_string(i));
          schema(value[i], at, nullptr, depth + 1);
          at.pop_back();
        }
      } else if (is_one_of(single_subschema_keys, key)) {
        // No type test is needed: for a value that is not an object, the call returns at once.
        schema(value, at, nullptr, depth + 1);
      } else if (is_one_of(map_subschema_keys, key) && value.is_object()) {
        for (const auto& [name, sub] : value.items()) {
          at.push_back(name);
          schema(sub, at, nullptr, depth + 1);
          at.pop_back();
        }
      }
      at.pop_back();
    }
  }

 private:
  // Lowercased names found so far in the whole schema, not just in the current object, since they
  // all end up as headers of one call.
  std::set<std::string> lowered_;

  template <std::size_t N>
  static bool is_one_of(const std::array<std::string_view, N>& keys, std::string_view key) {
    for (const std::string_view k : keys)
      if (k == key) return true;
    return false;
  }

  // Checks one annotation and records it. An empty path is the root schema itself, which stands
  // for the arguments as a whole and not for one argument, so it is refused like a null one.
  void annotation(const json& node, const json& value, const std::vector<std::string>& at,
                  const std::vector<std::string>* path) {
    if (!path || path->empty()) throw_invalid("is not reachable through properties alone", at);
    if (!value.is_string()) throw_invalid("is not a string", at);
    const auto& name = value.get_ref<const std::string&>();
    if (name.size() > max_param_header_name_bytes)
      throw_invalid("is longer than " + std::to_string(max_param_header_name_bytes) + " bytes", at);
    if (!is_token(name)) throw_invalid("is not an HTTP token", at);
    if (!has_header_type(node))
      throw_invalid("is on a type other than string, integer, boolean", at);
    // HTTP header names ignore case, so "Region" and "region" would be the same header. The set
    // keeps the folded name, while the record below keeps the spelling of the schema.
    if (!lowered_.insert(lowercase(name)).second)
      throw_invalid("\"" + name + "\" repeats a name (ignoring case)", at);
    // Tested before the push, so `found` never grows past max_param_headers.
    if (found.size() == max_param_headers)
      throw_invalid("is over the limit of " + std::to_string(max_param_headers) + " per tool", at);
    found.push_back(ParamHeader{*path, name});
  }
};

constexpr char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with padding. Three bytes make a 24-bit number, read out as four 6-bit indexes
// from the top: "Man" gives "TWFu".
std::string base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the casts to unsigned char, a byte of 0x80 or more could be sign-extended where char
    // is signed and spoil its neighbours' bits.
    const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += base64_alphabet[(n >> shift) & 63];
  }
  // One or two bytes are left over, and the missing ones count as zero bits. For "A", n is
  // 0x410000, both indexes are 16, and the output is "QQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) n |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += base64_alphabet[(n >> 18) & 63];
    out += base64_alphabet[(n >> 12) & 63];
    out += rest == 2 ? base64_alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Decides whether a value can travel as it is. Whatever fails here is still sent, but wrapped in
// base64.
bool is_plain_header_value(std::string_view value) {
  // Empty goes encoded too: an empty field is dropped by some senders and intermediaries.
  if (value.empty()) return false;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // Recipients strip blanks around a field value, so a leading or trailing one would be lost if
  // sent plainly.
  if (blank(value.front()) || blank(value.back())) return false;
  // Control characters are refused, among them CR and LF, which would end the header line. A
  // non-ASCII byte fails on either kind of char: it is negative where char is signed and above
  // 0x7e where it is not.
  for (const char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  // The minimum length is 9 + 2 - 1 = 10, so "=?base64?=", where both markers share one question
  // mark, also counts as wrapped and gets encoded.
  return !(value.size() >= base64_open.size() + base64_close.size() - 1 &&
           value.starts_with(base64_open) && value.ends_with(base64_close));
}

[[noreturn]] void throw_bad_value(const ParamHeader& header, const std::string& what) {
  throw std::invalid_argument("MCP argument at " + escaped_for_message(pointer_of(header.path)) +
                              " for header " + std::string(param_header_prefix) + header.name +
                              " " + what);
}

// The text form of one argument value; none when the header is left out.
std::optional<std::string> header_text(const ParamHeader& header, const json& value) {
  // A null argument is treated as one not given, which fits types that list "null".
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // The limit applies to the raw text; base64 may make the header about a third longer.
    if (text.size() > max_param_header_value_bytes)
      throw_bad_value(header,
                      "is longer than " + std::to_string(max_param_header_value_bytes) + " bytes");
    return text;
  }
  std::int64_t integer = 0;
  bool in_range = false;
  // Must come before the general integer test, which is also true for unsigned numbers: a value
  // above the int64 range would wrap there. Here the cast may wrap too, but its result is used
  // only when in_range holds.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    in_range = n <= static_cast<std::uint64_t>(max_safe_integer);
    integer = static_cast<std::int64_t>(n);
  } else if (value.is_number_integer()) {
    integer = value.get<std::int64_t>();
    in_range = integer >= -max_safe_integer && integer <= max_safe_integer;
  } else if (value.is_number_float()) {
    // 42.0 is the integer 42 to a schema.
    const double d = value.get<double>();
    // Infinity and NaN fail the first test. The double is converted only after its range is known,
    // because converting one that does not fit is undefined behaviour.
    in_range = std::isfinite(d) && std::floor(d) == d &&
               std::fabs(d) <= static_cast<double>(max_safe_integer);
    if (in_range) integer = static_cast<std::int64_t>(d);
    // Separates the two reasons: 1.5 is reported as not an integer, while 1e300, which is whole,
    // falls through to the range error.
    if (!in_range && std::isfinite(d) && std::floor(d) != d)
      throw_bad_value(header, "is not an integer");
  } else {
    throw_bad_value(header, "is not a string, an integer or a boolean");
  }
  if (!in_range) throw_bad_value(header, "is outside the safe integer range");
  // The number is written from the integer, so 42 and 42.0 both give "42" and no exponent or
  // fraction appears.
  return std::to_string(integer);
}

}  // namespace

// Throws std::invalid_argument at the first bad annotation, so one mistake rejects the whole
// schema. The empty root path is passed as a real vector because null would mean that properties
// are already out of reach.
std::vector<ParamHeader> read_param_headers(const json& input_schema) {
  AnnotationWalk walk;
  std::vector<std::string> at;
  const std::vector<std::string> root;
  walk.schema(input_schema, at, &root);
  return std::move(walk.found);
}

// Turns that exception into text for a caller that drops the tool and carries on. A tool that is
// not an object, or has no inputSchema, yields no reason here.
std::optional<std::string> invalid_param_headers_reason(const json& tool) {
  if (!tool.is_object()) return std::nullopt;
  const auto schema = tool.find("inputSchema");
  if (schema == tool.end()) return std::nullopt;
  try {
    read_param_headers(*schema);
    return std::nullopt;
  } catch (const std::invalid_argument& error) {
    // A missing name, or one that is not a string, is shown as empty quotes.
    const auto name = tool.find("name");
    const std::string shown = name != tool.end() && name->is_string()
                                  ? escaped_for_message(name->get_ref<const std::string&>(), 128)
                                  : std::string();
    const std::string_view reason = error.what();
    // The reason's own "MCP " prefix is cut because the sentence already starts with it.
    return "MCP tool \"" + shown + "\" left out of the tool list: " +
           std::string(reason.starts_with("MCP ") ? reason.substr(4) : reason);
  }
}

std::string encode_header_value(std::string_view value) {
  if (is_plain_header_value(value)) return std::string(value);
  return std::string(base64_open) + base64(value) + std::string(base64_close);
}

// Follows each annotation's path through the arguments and emits a header where a value is found.
// The first value that has no valid header form throws, and no headers are returned.
MessageHeaders param_headers(const std::vector<ParamHeader>& annotated, const json& arguments) {
  MessageHeaders headers;
  for (const ParamHeader& header : annotated) {
    const json* value = &arguments;
    for (const std::string& step : header.path) {
      // A parent that is null or a scalar cannot hold the next step, so the argument counts as
      // absent and is not an error.
      if (!value->is_object()) {
        value = nullptr;
        break;
      }
      const auto it = value->find(step);
      value = it == value->end() ? nullptr : &*it;
      if (!value) break;
    }
    // An absent argument sends no header, the same outcome as a null one.
    if (!value) continue;
    if (auto text = header_text(header, *value))
      headers.emplace_back(std::string(param_header_prefix) + header.name,
                           encode_header_value(*text));
  }
  return headers;
}

// Reads and checks the annotations anew on each call, so it also throws for a bad schema. A caller
// that keeps the result of read_param_headers can use the other overload and skip the walk.
MessageHeaders param_headers(const json& input_schema, const json& arguments) {
  return param_headers(read_param_headers(input_schema), arguments);
}

}  // namespace orvane::mcp::detail
