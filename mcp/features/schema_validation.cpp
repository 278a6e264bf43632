#include "mcp/features/schema_validation.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvane::mcp {
namespace {

constexpr std::string_view kRootPath = "$ ";

// An "enum" this short is scanned; a longer one is hashed once per
// validation, so that an "items" schema with a large "enum" costs one lookup
// per element rather than a scan of every candidate.
constexpr std::size_t kScannedEnumSize = 8;

// The number of type names, and of the kinds of value they tell apart. A
// longer "type" array repeats itself; it is reduced once per validation to
// its answer for each kind.
constexpr std::size_t kTypeNameCount = 7;

// A longer "required" array is reduced once per validation to its distinct
// keys, so that repeating a key costs nothing per object.
constexpr std::size_t kScannedRequiredSize = 16;

// Bytes of a string compared or hashed per unit of work.
constexpr std::size_t kBytesPerWorkUnit = 64;

// Work of applying one subschema to one value, beside what its keywords cost: composition
// and references multiply these applications, and the budget bounds their count.
constexpr std::size_t kApplicationWork = 4;

[[noreturn]] void throw_content_failure(const std::string& path, std::string_view suffix) {
  std::string message = "MCP structuredContent at ";
  message += path;
  message += suffix;
  throw std::runtime_error(message);
}

// A schema's string for a message: JSON-quoted with everything outside printable ASCII
// escaped, and cut short, since the schema is the server's.
std::string quoted(const json& text) {
  constexpr std::size_t kMaxQuoted = 200;
  std::string out = text.dump(-1, ' ', true, json::error_handler_t::replace);
  if (out.size() > kMaxQuoted) out = out.substr(0, kMaxQuoted) + "...";
  return out;
}

[[noreturn]] void throw_schema_failure(std::string message) {
  throw std::runtime_error("MCP outputSchema " + std::move(message));
}

// The dialects this validator knows, by their "$schema" URI (without a trailing empty
// fragment); absent means 2020-12. For the keywords checked here they differ only in whether
// "$ref" overrides its sibling keywords (draft-07) or applies beside them.
enum class Dialect { Draft2020_12, Draft2019_09, Draft07 };

Dialect dialect_of(const json& schema) {
  if (!schema.is_object()) return Dialect::Draft2020_12;
  const auto declared = schema.find("$schema");
  if (declared == schema.end()) return Dialect::Draft2020_12;
  if (!declared->is_string()) throw_schema_failure("$schema must be a string");
  std::string_view uri = declared->get_ref<const std::string&>();
  if (!uri.empty() && uri.back() == '#') uri.remove_suffix(1);
  if (uri.starts_with("http://")) uri.remove_prefix(7);
  if (uri.starts_with("https://")) uri.remove_prefix(8);
  if (uri == "json-schema.org/draft/2020-12/schema") return Dialect::Draft2020_12;
  if (uri == "json-schema.org/draft/2019-09/schema") return Dialect::Draft2019_09;
  if (uri == "json-schema.org/draft-07/schema") return Dialect::Draft07;
  throw_schema_failure("dialect " + quoted(*declared) +
                       " is not supported (supported: JSON Schema 2020-12, 2019-09, draft-07)");
}

// The JSON pointer of a "#..." fragment, percent-decoded; none when malformed.
std::optional<std::string> fragment_pointer(std::string_view fragment) {
  std::string pointer;
  for (std::size_t i = 0; i < fragment.size(); ++i) {
    if (fragment[i] != '%') {
      pointer += fragment[i];
      continue;
    }
    if (i + 2 >= fragment.size()) return std::nullopt;
    unsigned byte = 0;
    const auto [end, error] =
        std::from_chars(fragment.data() + i + 1, fragment.data() + i + 3, byte, 16);
    if (error != std::errc() || end != fragment.data() + i + 3) return std::nullopt;
    pointer += static_cast<char>(byte);
    i += 2;
  }
  return pointer;
}

[[noreturn]] void throw_too_deep(const std::string& path) {
  throw std::runtime_error("MCP outputSchema nesting exceeds " + std::to_string(max_schema_depth) +
                           " levels at " + path);
}

[[noreturn]] void throw_too_much_work(const std::string& path) {
  throw std::runtime_error("MCP outputSchema validation exceeds " +
                           std::to_string(max_schema_work) + " steps of work at " + path);
}

std::size_t text_work(std::string_view text) { return 1 + text.size() / kBytesPerWorkUnit; }

// The integer a number stands for, as its sign and two's-complement bits:
// integers of either sign and width, and doubles without a fraction inside
// the 64-bit range. Other doubles stand for none.
std::optional<std::pair<bool, std::uint64_t>> integer_value(const json& number) {
  if (number.is_number_unsigned()) return std::pair{false, number.get<std::uint64_t>()};
  if (number.is_number_integer()) {
    const auto value = number.get<std::int64_t>();
    return std::pair{value < 0, static_cast<std::uint64_t>(value)};
  }
  const double value = number.get<double>();
  if (!(value >= -0x1p63 && value < 0x1p64) || value != std::trunc(value)) return std::nullopt;
  if (value < 0)
    return std::pair{true, static_cast<std::uint64_t>(static_cast<std::int64_t>(value))};
  return std::pair{false, static_cast<std::uint64_t>(value)};
}

// Numbers by their exact value (1 equals 1.0; NaN equals nothing). json's own
// operator compares an integer with a double after rounding the integer, so
// 2^53 + 1 would equal both 2^53 + 1 and the double 2^53, which in turn
// equals 2^53: no hash could agree with that.
bool numbers_equal(const json& a, const json& b) {
  const auto a_integer = integer_value(a);
  const auto b_integer = integer_value(b);
  if (a_integer || b_integer) return a_integer == b_integer;
  return a.get<double>() == b.get<double>();
}

std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Entries of a "type" array that are not strings are skipped.
bool type_accepts_name(const json& value, const json& name) {
  return name.is_string() && json_type_matches(value, name.get_ref<const std::string&>());
}

bool type_array_accepts(const json& value, const json& names) {
  for (const json& name : names) {
    if (type_accepts_name(value, name)) return true;
  }
  return false;
}

// The kinds of value that type names tell apart, by one value of each.
const json& kind_example(std::size_t kind) {
  static const json examples[kTypeNameCount] = {
      nullptr, true, json::object(), json::array(), std::string(), 0, 0.5};
  return examples[kind];
}

std::size_t kind_of(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return 0;
    case json::value_t::boolean:
      return 1;
    case json::value_t::object:
      return 2;
    case json::value_t::array:
      return 3;
    case json::value_t::string:
      return 4;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return 5;
    default:
      return 6;
  }
}

// A long "type" array's answer for each kind of value: accepted, refused, or
// the unsupported name that a scan of the array reaches first (thrown when a
// value of that kind is checked).
class TypeAnswers {
 public:
  explicit TypeAnswers(const json& names) {
    std::size_t open = kTypeNameCount;
    std::vector<std::string_view> seen;  // a repeated name decides nothing new
    for (const json& name : names) {
      if (open == 0) break;
      if (!name.is_string()) continue;
      const auto& text = name.get_ref<const std::string&>();
      if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
      seen.push_back(text);
      for (std::size_t kind = 0; kind < kTypeNameCount; ++kind) {
        if (answers_[kind] != Answer::Open) continue;
        try {
          if (!json_type_matches(kind_example(kind), text)) continue;
          answers_[kind] = Answer::Accept;
        } catch (const std::invalid_argument& e) {
          answers_[kind] = Answer::Unsupported;
          unsupported_[kind] = e.what();
        }
        --open;
      }
    }
  }

  bool accepts(const json& value) const {
    const std::size_t kind = kind_of(value);
    if (answers_[kind] == Answer::Unsupported) throw std::invalid_argument(unsupported_[kind]);
    return answers_[kind] == Answer::Accept;
  }

 private:
  enum class Answer { Open, Accept, Unsupported };
  Answer answers_[kTypeNameCount] = {};  // still Open at the end: refused
  std::string unsupported_[kTypeNameCount];
};

// The distinct string keys of a "required" array, in the order of their
// first appearance, so that the first missing key is the one a scan finds.
std::vector<const std::string*> distinct_keys(const json& required) {
  std::vector<const std::string*> keys;
  std::unordered_set<std::string_view> seen;
  for (const json& key : required) {
    if (!key.is_string()) continue;
    const auto& name = key.get_ref<const std::string&>();
    if (seen.insert(name).second) keys.push_back(&name);
  }
  return keys;
}

// The candidates of one long "enum" in an open-addressing table of their
// hashes. Candidates with equal hashes are probed in the array's order.
struct EnumIndex {
  std::vector<std::size_t> hashes;   // of each candidate, in the array's order
  std::vector<std::uint32_t> slots;  // candidate number + 1; 0 is free
  int shift = 0;

  std::size_t first_slot(std::size_t hash) const {
    return static_cast<std::size_t>((hash * 0x9e3779b97f4a7c15ULL) >> shift);
  }
  std::size_t next_slot(std::size_t slot) const { return (slot + 1) & (slots.size() - 1); }
};

// The keywords of one schema object, looked up once per visit (once per
// array for an "items" schema), with what was derived from their long arrays.
struct Keywords {
  // One pass over the schema's members, which are few, rather than a lookup
  // of each keyword.
  explicit Keywords(const json& schema) {
    const json* additional = nullptr;
    for (auto it = schema.begin(); it != schema.end(); ++it) {
      const std::string& key = it.key();
      const json& member = it.value();
      if (key == "const") {
        const_value = &member;
      } else if (key == "enum") {
        if (member.is_array()) enum_values = &member;
      } else if (key == "type") {
        type = &member;
      } else if (key == "required") {
        if (member.is_array()) required = &member;
      } else if (key == "properties") {
        if (!member.is_null()) properties = &member;
      } else if (key == "additionalProperties") {
        additional = &member;
      } else if (key == "items") {
        if (member.is_object() || member.is_boolean()) items = &member;
      } else if (key == "$ref") {
        ref = &member;
      } else if (key == "allOf") {
        all_of = &member;
      } else if (key == "anyOf") {
        any_of = &member;
      } else if (key == "oneOf") {
        one_of = &member;
      } else if (key == "not") {
        not_schema = &member;
      } else if (key == "if") {
        if_schema = &member;
      } else if (key == "then") {
        then_schema = &member;
      } else if (key == "else") {
        else_schema = &member;
      }
    }
    // An absent or null "properties" counts as the empty object.
    static const json no_properties = json::object();
    if (properties == nullptr) properties = &no_properties;
    // Only a literal false forbids extra members; a schema object allows
    // them unchecked.
    forbid_additional = additional != nullptr && additional->is_boolean() &&
                        !additional->get<bool>() && properties->is_object();
    if (additional != nullptr && additional->is_object() && properties->is_object())
      additional_schema = additional;
  }

  const json* const_value = nullptr;
  const json* enum_values = nullptr;  // an array
  const json* type = nullptr;
  const json* required = nullptr;  // an array
  const json* properties = nullptr;
  bool forbid_additional = false;
  const json* additional_schema = nullptr;  // an object, for members "properties" does not list
  const json* items = nullptr;              // an object or a boolean
  const json* ref = nullptr;
  const json* all_of = nullptr;
  const json* any_of = nullptr;
  const json* one_of = nullptr;
  const json* not_schema = nullptr;
  const json* if_schema = nullptr;
  const json* then_schema = nullptr;
  const json* else_schema = nullptr;

  const EnumIndex* enum_index = nullptr;
  const TypeAnswers* type_answers = nullptr;
  const std::vector<const std::string*>* required_keys = nullptr;
};

// One validation: its work count and what it derived from long keyword
// arrays, keyed by the array's address in the schema, which outlives the
// validation.
class Validator {
 public:
  // `root`: the whole schema, which local "$ref"s point into.
  Validator(const json& root, Dialect dialect) : root_(root), dialect_(dialect) {}

  // `path` is one buffer shared by the whole walk: each step appends its
  // segment and truncates it again, so building paths costs no more than the
  // keys and indexes it visits.
  // Returns false only while a composition keyword tries a branch; a mismatch otherwise
  // throws, bounds and malformed schemas always do.
  bool validate(const json& value, const json& schema, std::string& path, std::size_t depth);

 private:
  // A mismatch at `path`: thrown, or, while a branch is tried, false.
  bool fail(const std::string& path, std::string_view suffix) const {
    if (trying_ > 0) return false;
    throw_content_failure(path, suffix);
  }
  bool matches(const json& value, const json& schema, std::string& path, std::size_t depth);
  bool check_composition(const json& value, const Keywords& keywords, std::string& path,
                         std::size_t depth);
  const json& resolve(const json& ref, const std::string& path);

  void charge(std::size_t units, const std::string& path) {
    work_ += units;
    if (work_ > max_schema_work) throw_too_much_work(path);
  }

  bool check(const json& value, Keywords& keywords, std::string& path, std::size_t depth);
  bool equal(const json& a, const json& b, std::size_t depth, const std::string& path);
  std::size_t hash(const json& value, std::size_t depth, const std::string& path);
  bool in_enum(const json& value, Keywords& keywords, std::size_t depth, const std::string& path);
  const EnumIndex& build_enum_index(const json& candidates, std::size_t depth,
                                    const std::string& path);
  bool type_accepts(const json& value, Keywords& keywords);
  bool check_required(const json& value, Keywords& keywords, const std::string& path);
  bool check_object(const json& value, const Keywords& keywords, std::string& path,
                    std::size_t depth);
  bool check_items(const json& value, const json& items, std::string& path, std::size_t depth);

  // What `build` derives from `array`, made on first use.
  template <typename T, typename Build>
  static const T& derived(std::unordered_map<const json*, std::unique_ptr<T>>& cache,
                          const json& array, Build build) {
    auto& entry = cache[&array];
    if (!entry) entry = std::make_unique<T>(build());
    return *entry;
  }

  const json& root_;
  const Dialect dialect_;
  std::size_t work_ = 0;
  int trying_ = 0;  // composition branches being tried, nested
  std::unordered_map<const json*, const json*> resolved_refs_;
  std::unordered_map<const json*, std::unique_ptr<EnumIndex>> enum_indexes_;
  std::unordered_map<const json*, std::unique_ptr<TypeAnswers>> type_answers_;
  std::unordered_map<const json*, std::unique_ptr<std::vector<const std::string*>>> required_keys_;
};

// Deep equality as json's, but with numbers by exact value, depth-bounded and
// counted as work.
bool Validator::equal(const json& a, const json& b, std::size_t depth, const std::string& path) {
  charge(1, path);
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.is_string() && b.is_string()) {
    const auto& text = a.get_ref<const std::string&>();
    charge(text_work(text), path);
    return text == b.get_ref<const std::string&>();
  }
  if (!a.is_structured() && !b.is_structured()) return a == b;
  if (depth > max_schema_depth) throw_too_deep(path);
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!equal(a[i], b[i], depth + 1, path)) return false;
    }
    return true;
  }
  // Objects keep their members in key order: equal objects list the same
  // keys in the same order.
  for (auto it = a.begin(), other = b.begin(); it != a.end(); ++it, ++other) {
    charge(text_work(it.key()), path);
    if (it.key() != other.key() || !equal(it.value(), other.value(), depth + 1, path)) {
      return false;
    }
  }
  return true;
}

// Equal values (by `equal`) hash alike: an integral number hashes as its
// integer whatever its type, and below the nesting bound only a container's
// kind and size count.
std::size_t Validator::hash(const json& value, std::size_t depth, const std::string& path) {
  charge(1, path);
  switch (value.type()) {
    case json::value_t::null:
      return 0x6e756c6c;
    case json::value_t::boolean:
      return value.get<bool>() ? 0x74727565 : 0x66616c73;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      if (const auto integer = integer_value(value))
        return combine(integer->first, integer->second);
      return std::hash<double>{}(value.get<double>());
    }
    case json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      charge(text_work(text), path);
      return std::hash<std::string_view>{}(text);
    }
    case json::value_t::array: {
      std::size_t h = combine(0xa77a, value.size());
      if (depth > max_schema_depth) return h;
      for (const json& element : value) h = combine(h, hash(element, depth + 1, path));
      return h;
    }
    case json::value_t::object: {
      std::size_t h = combine(0x0b1ec7, value.size());
      if (depth > max_schema_depth) return h;
      for (auto it = value.begin(); it != value.end(); ++it) {
        charge(text_work(it.key()), path);
        h = combine(h, std::hash<std::string_view>{}(it.key()));
        h = combine(h, hash(it.value(), depth + 1, path));
      }
      return h;
    }
    default:
      return 0;
  }
}

// Each probe is work: crafted collisions make long probe sequences.
const EnumIndex& Validator::build_enum_index(const json& candidates, std::size_t depth,
                                             const std::string& path) {
  return derived(enum_indexes_, candidates, [&] {
    EnumIndex index;
    const std::size_t capacity = std::bit_ceil(2 * candidates.size());
    index.slots.assign(capacity, 0);
    index.shift = 64 - std::countr_zero(capacity);
    index.hashes.reserve(candidates.size());
    for (const json& candidate : candidates) {
      index.hashes.push_back(hash(candidate, depth, path));
      std::size_t slot = index.first_slot(index.hashes.back());
      while (index.slots[slot] != 0) {
        charge(1, path);
        slot = index.next_slot(slot);
      }
      index.slots[slot] = static_cast<std::uint32_t>(index.hashes.size());
    }
    return index;
  });
}

bool Validator::in_enum(const json& value, Keywords& keywords, std::size_t depth,
                        const std::string& path) {
  const json& candidates = *keywords.enum_values;
  if (candidates.size() <= kScannedEnumSize) {
    for (const json& candidate : candidates) {
      if (equal(value, candidate, depth, path)) return true;
    }
    return false;
  }
  if (keywords.enum_index == nullptr) {
    keywords.enum_index = &build_enum_index(candidates, depth, path);
  }
  const EnumIndex& index = *keywords.enum_index;
  const std::size_t h = hash(value, depth, path);
  for (std::size_t slot = index.first_slot(h); index.slots[slot] != 0;
       slot = index.next_slot(slot)) {
    charge(1, path);
    const std::size_t number = index.slots[slot] - 1;
    if (index.hashes[number] == h && equal(value, candidates[number], depth, path)) return true;
  }
  return false;
}

bool Validator::type_accepts(const json& value, Keywords& keywords) {
  const json& type = *keywords.type;
  if (type.is_string()) return type_accepts_name(value, type);
  if (!type.is_array()) return false;
  if (type.size() <= kTypeNameCount) return type_array_accepts(value, type);
  if (keywords.type_answers == nullptr) {
    keywords.type_answers = &derived(type_answers_, type, [&] { return TypeAnswers(type); });
  }
  return keywords.type_answers->accepts(value);
}

bool Validator::check_required(const json& value, Keywords& keywords, const std::string& path) {
  const auto check_key = [&](const std::string& name) {
    return value.contains(name) || fail(path, " is missing required property " + name);
  };
  const json& required = *keywords.required;
  if (required.size() <= kScannedRequiredSize) {
    for (const json& key : required) {
      if (key.is_string() && !check_key(key.get_ref<const std::string&>())) return false;
    }
    return true;
  }
  if (keywords.required_keys == nullptr) {
    keywords.required_keys =
        &derived(required_keys_, required, [&] { return distinct_keys(required); });
  }
  for (const std::string* name : *keywords.required_keys) {
    if (!check_key(*name)) return false;
  }
  return true;
}

bool Validator::check_object(const json& value, const Keywords& keywords, std::string& path,
                             std::size_t depth) {
  // Both objects iterate in key order, so walking the smaller one and looking
  // each key up in the other visits the shared keys in the same order.
  const json& properties = *keywords.properties;
  const auto check_member = [&](const std::string& key, const json& member, const json& schema) {
    const std::size_t mark = path.size();
    path += '/';
    path += key;
    const bool matched = validate(member, schema, path, depth + 1);
    path.resize(mark);
    return matched;
  };
  if (properties.is_object()) {
    if (properties.size() <= value.size()) {
      for (auto it = properties.begin(); it != properties.end(); ++it) {
        auto member = value.find(it.key());
        if (member != value.end() && !check_member(it.key(), *member, it.value())) return false;
      }
    } else {
      for (auto it = value.begin(); it != value.end(); ++it) {
        auto schema = properties.find(it.key());
        if (schema != properties.end() && !check_member(it.key(), it.value(), *schema))
          return false;
      }
    }
  }

  if (keywords.forbid_additional) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!properties.contains(it.key()) && !fail(path, " has unexpected property " + it.key()))
        return false;
    }
  }
  if (keywords.additional_schema != nullptr) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!properties.contains(it.key()) &&
          !check_member(it.key(), it.value(), *keywords.additional_schema))
        return false;
    }
  }
  return true;
}

// Every element against one schema object, whose keywords are looked up once.
bool Validator::check_items(const json& value, const json& items, std::string& path,
                            std::size_t depth) {
  const std::size_t mark = path.size();
  if (items.is_boolean()) {
    if (items.get<bool>() || value.empty()) return true;
    path += "/0";
    const bool matched = fail(path, " is refused by a false schema");
    path.resize(mark);
    return matched;
  }
  Keywords keywords(items);
  char index[24];
  for (std::size_t i = 0; i < value.size(); ++i) {
    path += '/';
    path.append(index, std::to_chars(index, index + sizeof index, i).ptr);
    if (depth + 1 > max_schema_depth) throw_too_deep(path);
    const bool matched = check(value[i], keywords, path, depth + 1);
    path.resize(mark);
    if (!matched) return false;
  }
  return true;
}

// Whether `value` matches `schema`, as a branch: a mismatch is an answer, not a failure.
bool Validator::matches(const json& value, const json& schema, std::string& path,
                        std::size_t depth) {
  struct Trying {
    int& count;
    explicit Trying(int& c) : count(c) { ++count; }
    ~Trying() { --count; }
  } trying(trying_);
  return validate(value, schema, path, depth);
}

// Only "#" and "#/json/pointer" (or the root's own "$id" before them): a schema names nothing
// the client would have to fetch. Resolved once per "$ref" member.
const json& Validator::resolve(const json& ref, const std::string& path) {
  if (auto known = resolved_refs_.find(&ref); known != resolved_refs_.end()) return *known->second;
  if (!ref.is_string()) throw_schema_failure("$ref at " + path + " must be a string");
  std::string_view target = ref.get_ref<const std::string&>();
  if (const auto id = root_.find("$id"); id != root_.end() && id->is_string()) {
    const std::string& base = id->get_ref<const std::string&>();
    if (target.starts_with(base) && (target.size() == base.size() || target[base.size()] == '#'))
      target.remove_prefix(base.size());
    if (target.empty()) target = "#";
  }
  if (!target.starts_with('#')) {
    throw_schema_failure("$ref " + quoted(ref) + " at " + path +
                         " is not a local reference (#...); other documents are not fetched");
  }
  const std::optional<std::string> pointer = fragment_pointer(target.substr(1));
  const json* resolved = nullptr;
  if (pointer) {
    try {
      const json::json_pointer at(*pointer);
      if (root_.contains(at)) resolved = &root_.at(at);
    } catch (const json::exception&) {
    }
  }
  if (resolved == nullptr)
    throw_schema_failure("$ref " + quoted(ref) + " at " + path + " does not resolve");
  resolved_refs_[&ref] = resolved;
  return *resolved;
}

// "$ref", "allOf", "anyOf", "oneOf", "not" and "if"/"then"/"else". Each subschema applied is
// one level deeper, so that a reference cycle ends at the nesting bound.
bool Validator::check_composition(const json& value, const Keywords& keywords, std::string& path,
                                  std::size_t depth) {
  // Visits the branches until `visit` says stop; false when one failed.
  const auto each = [&](const json* array, const char* name, const auto& visit) {
    if (array == nullptr) return;
    if (!array->is_array() || array->empty())
      throw_schema_failure(std::string(name) + " at " + path + " must be a non-empty array");
    for (const json& branch : *array) {
      if (!visit(branch)) return;
    }
  };
  if (keywords.ref != nullptr && !validate(value, resolve(*keywords.ref, path), path, depth + 1))
    return false;
  bool all = true;
  each(keywords.all_of, "allOf", [&](const json& branch) {
    all = validate(value, branch, path, depth + 1);
    return all;
  });
  if (!all) return false;
  bool any = false;
  each(keywords.any_of, "anyOf", [&](const json& branch) {
    any = matches(value, branch, path, depth + 1);
    return !any;
  });
  if (keywords.any_of != nullptr && !any) return fail(path, " matches none of anyOf");
  int matched = 0;
  each(keywords.one_of, "oneOf", [&](const json& branch) {
    if (matches(value, branch, path, depth + 1)) ++matched;
    return matched < 2;
  });
  if (keywords.one_of != nullptr && matched == 0) return fail(path, " matches none of oneOf");
  if (matched > 1) return fail(path, " matches more than one of oneOf");
  if (keywords.not_schema != nullptr && matches(value, *keywords.not_schema, path, depth + 1))
    return fail(path, " matches the schema of not");
  if (keywords.if_schema != nullptr) {
    const json* chosen = matches(value, *keywords.if_schema, path, depth + 1)
                             ? keywords.then_schema
                             : keywords.else_schema;
    if (chosen != nullptr) return validate(value, *chosen, path, depth + 1);
  }
  return true;
}

bool Validator::validate(const json& value, const json& schema, std::string& path,
                         std::size_t depth) {
  if (depth > max_schema_depth) throw_too_deep(path);
  if (schema.is_boolean()) {
    return schema.get<bool>() || fail(path, " is refused by a false schema");
  }
  if (!schema.is_object()) {
    throw std::runtime_error("MCP outputSchema at " + path + " must be an object or a boolean");
  }
  Keywords keywords(schema);
  return check(value, keywords, path, depth);
}

bool Validator::check(const json& value, Keywords& keywords, std::string& path, std::size_t depth) {
  charge(kApplicationWork, path);
  // Draft-07 reads a "$ref" as the whole schema, its siblings ignored.
  if (keywords.ref != nullptr && dialect_ == Dialect::Draft07)
    return validate(value, resolve(*keywords.ref, path), path, depth + 1);
  if (keywords.const_value != nullptr && !equal(value, *keywords.const_value, depth, path))
    return fail(path, " does not match const");
  if (keywords.enum_values != nullptr && !in_enum(value, keywords, depth, path))
    return fail(path, " is not in enum");
  if (keywords.type != nullptr && !type_accepts(value, keywords))
    return fail(path, " has the wrong JSON type");
  if (value.is_object()) {
    if (keywords.required != nullptr && !check_required(value, keywords, path)) return false;
    if (!check_object(value, keywords, path, depth)) return false;
  }
  if (value.is_array() && keywords.items != nullptr &&
      !check_items(value, *keywords.items, path, depth))
    return false;
  return check_composition(value, keywords, path, depth);
}

}  // namespace

void check_structured_content(const CallToolResult& result, const json& schema) {
  if (schema.is_null()) return;
  // Any JSON value is structured content, null included; only an absent one is missing.
  if (result.structured_content.is_null() &&
      !(result.raw.is_object() && result.raw.contains("structuredContent"))) {
    throw std::runtime_error("MCP tool advertised outputSchema but returned no structuredContent");
  }
  validate_against_schema(result.structured_content, schema, std::string(kRootPath));
}

void validate_against_schema(const json& value, const json& schema, const std::string& path) {
  std::string buffer = path;
  Validator(schema, dialect_of(schema)).validate(value, schema, buffer, 0);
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
