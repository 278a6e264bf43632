#include "cli/elicitation_form.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/terminal_text.hpp"

namespace orvane::cli {
namespace {

using Action = mcp::ElicitationResult::Action;

enum class Kind { Boolean, Integer, Number, Text, Choice, Choices, Unknown };

struct Choice {
  std::string value;
  std::string title;  // empty when the form gives none
};

struct Field {
  std::string name;
  json schema;
  Kind kind = Kind::Unknown;
  bool required = false;
  std::vector<Choice> choices;  // Choice and Choices
};

std::string string_member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<double> number_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Choices from {"enum": [...]} (titles from a parallel "enumNames") or from
// [{"const": ..., "title": ...}] under `titled_key`.
std::vector<Choice> choices_of(const json& schema, const char* titled_key) {
  std::vector<Choice> choices;
  const auto values = schema.find("enum");
  if (values != schema.end() && values->is_array()) {
    const auto names = schema.find("enumNames");
    for (std::size_t i = 0; i < values->size(); ++i) {
      if (!(*values)[i].is_string()) continue;
      std::string title;
      if (names != schema.end() && names->is_array() && i < names->size() &&
          (*names)[i].is_string()) {
        title = (*names)[i].get<std::string>();
      }
      choices.push_back({(*values)[i].get<std::string>(), std::move(title)});
    }
    return choices;
  }
  const auto titled = schema.find(titled_key);
  if (titled != schema.end() && titled->is_array()) {
    for (const json& option : *titled) {
      if (!option.is_object()) continue;
      const auto value = option.find("const");
      if (value == option.end() || !value->is_string()) continue;
      choices.push_back({value->get<std::string>(), string_member(option, "title")});
    }
  }
  return choices;
}

Field field_of(const std::string& name, const json& schema, const json& required) {
  Field field;
  field.name = name;
  field.schema = schema.is_object() ? schema : json::object();
  field.required =
      required.is_array() && std::find(required.begin(), required.end(), name) != required.end();
  const std::string type = string_member(field.schema, "type");
  if (type == "boolean") field.kind = Kind::Boolean;
  if (type == "integer") field.kind = Kind::Integer;
  if (type == "number") field.kind = Kind::Number;
  if (type == "string") {
    field.choices = choices_of(field.schema, "oneOf");
    field.kind = field.choices.empty() ? Kind::Text : Kind::Choice;
  }
  if (type == "array") {
    const auto items = field.schema.find("items");
    if (items != field.schema.end() && items->is_object()) {
      field.choices = choices_of(*items, "anyOf");
      if (field.choices.empty()) field.choices = choices_of(*items, "oneOf");
    }
    if (!field.choices.empty()) field.kind = Kind::Choices;
  }
  return field;
}

std::vector<Field> fields_of(const json& schema) {
  std::vector<Field> fields;
  const auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) return fields;
  const json required = schema.value("required", json::array());
  for (const auto& [name, property] : properties->items()) {
    fields.push_back(field_of(name, property, required));
  }
  return fields;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r") - first + 1));
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Whole numbers without a fraction: "1 to 120", not "1.0 to 120.0".
std::string number_text(double value) {
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  return json(value).dump();
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !all_digits(text.substr(0, 4)) ||
      !all_digits(text.substr(5, 2)) || !all_digits(text.substr(8, 2))) {
    return false;
  }
  const int month = std::atoi(std::string(text.substr(5, 2)).c_str());
  const int day = std::atoi(std::string(text.substr(8, 2)).c_str());
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// A plausible value of the format; the server checks it properly.
bool has_format(std::string_view text, const std::string& format) {
  if (format == "email") {
    const auto at = text.find('@');
    return at != std::string_view::npos && at > 0 && at + 1 < text.size() &&
           text.find_first_of(" \t@", at + 1) == std::string_view::npos;
  }
  if (format == "uri") {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon),
                       [](char c) {
                         return std::isalnum(static_cast<unsigned char>(c)) || c == '+' ||
                                c == '-' || c == '.';
                       }) &&
           text.find(' ') == std::string_view::npos;
  }
  if (format == "date") return is_date(text);
  if (format == "date-time") {
    return text.size() > 11 && is_date(text.substr(0, 10)) && (text[10] == 'T' || text[10] == 't');
  }
  return true;
}

bool check_range(double value, const json& schema, std::string& problem) {
  const auto minimum = number_member(schema, "minimum");
  const auto maximum = number_member(schema, "maximum");
  if ((minimum && value < *minimum) || (maximum && value > *maximum)) {
    problem = "out of range";
    if (minimum && maximum) {
      problem = "must be from " + number_text(*minimum) + " to " + number_text(*maximum);
    } else if (minimum) {
      problem = "must be at least " + number_text(*minimum);
    } else if (maximum) {
      problem = "must be at most " + number_text(*maximum);
    }
    return false;
  }
  return true;
}

const Choice* find_choice(const Field& field, const std::string& value) {
  for (const Choice& choice : field.choices) {
    if (choice.value == value) return &choice;
  }
  return nullptr;
}

// The answer `text` (not empty) as the field's value; nothing, with `problem`
// set, when it does not fit.
std::optional<json> parse_answer(const Field& field, const std::string& text,
                                 std::string& problem) {
  switch (field.kind) {
    case Kind::Boolean: {
      const std::string word = lower(trim(text));
      if (word == "y" || word == "yes" || word == "true") return json(true);
      if (word == "n" || word == "no" || word == "false") return json(false);
      problem = "answer y or n";
      return std::nullopt;
    }
    case Kind::Integer: {
      const std::string word = trim(text);
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
      if (error != std::errc() || end != word.data() + word.size()) {
        problem = "not a whole number";
        return std::nullopt;
      }
      if (!check_range(static_cast<double>(value), field.schema, problem)) return std::nullopt;
      return json(value);
    }
    case Kind::Number: {
      const std::string word = trim(text);
      // strtod alone would also take "inf", "nan" and hexadecimal.
      const bool plain =
          !word.empty() && word.find_first_not_of("0123456789+-.eE") == std::string::npos;
      char* end = nullptr;
      const double value = plain ? std::strtod(word.c_str(), &end) : 0;
      if (!plain || end != word.c_str() + word.size() || !std::isfinite(value)) {
        problem = "not a number";
        return std::nullopt;
      }
      if (!check_range(value, field.schema, problem)) return std::nullopt;
      return json(value);
    }
    case Kind::Text: {
      const std::size_t length = characters(text);
      const auto shortest = number_member(field.schema, "minLength");
      const auto longest = number_member(field.schema, "maxLength");
      if (shortest && static_cast<double>(length) < *shortest) {
        problem = "at least " + number_text(*shortest) + " characters";
        return std::nullopt;
      }
      if (longest && static_cast<double>(length) > *longest) {
        problem = "at most " + number_text(*longest) + " characters";
        return std::nullopt;
      }
      const std::string format = string_member(field.schema, "format");
      if (!has_format(text, format)) {
        problem = "not a valid " + format;
        return std::nullopt;
      }
      return json(text);
    }
    case Kind::Choice: {
      const std::string word = trim(text);
      if (!find_choice(field, word)) {
        problem = "not one of the choices";
        return std::nullopt;
      }
      return json(word);
    }
    case Kind::Choices: {
      json values = json::array();
      std::string_view rest = text;
      while (true) {
        const auto comma = rest.find(',');
        const std::string word = trim(rest.substr(0, comma));
        if (!word.empty()) {
          if (!find_choice(field, word)) {
            problem = quoted_value(word) + " is not one of the choices";
            return std::nullopt;
          }
          if (std::find(values.begin(), values.end(), word) == values.end()) values.push_back(word);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      const auto fewest = number_member(field.schema, "minItems");
      const auto most = number_member(field.schema, "maxItems");
      const auto count = static_cast<double>(values.size());
      if ((fewest && count < *fewest) || (most && count > *most)) {
        problem = "choose " + (fewest ? "at least " + number_text(*fewest) : std::string()) +
                  (fewest && most ? " and " : "") +
                  (most ? "at most " + number_text(*most) : std::string());
        return std::nullopt;
      }
      return values;
    }
    case Kind::Unknown:
      break;
  }
  problem = "cannot be answered here";
  return std::nullopt;
}

// A value given by the server (a default) as the answer a person would type,
// so that it is checked as theirs is; nothing for a value of the wrong type.
std::optional<std::string> answer_text(const Field& field, const json& value) {
  switch (field.kind) {
    case Kind::Boolean:
      if (value.is_boolean()) return value.get<bool>() ? "y" : "n";
      break;
    case Kind::Integer:
    case Kind::Number:
      if (value.is_number()) return value.dump();
      break;
    case Kind::Text:
    case Kind::Choice:
      if (value.is_string()) return value.get<std::string>();
      break;
    case Kind::Choices: {
      if (!value.is_array()) break;
      std::string text;
      for (const json& item : value) {
        if (!item.is_string()) return std::nullopt;
        text += (text.empty() ? "" : ",") + item.get<std::string>();
      }
      return text;
    }
    case Kind::Unknown:
      break;
  }
  return std::nullopt;
}

// The field's default checked as an answer: the value to send, or nothing
// with `problem` set when the default breaks the field's own schema.
std::optional<json> checked_default(const Field& field, const json& value, std::string& problem) {
  if (field.kind == Kind::Unknown) return value;  // nothing to check it by
  const std::optional<std::string> text = answer_text(field, value);
  if (!text) {
    problem = "not of the field's type";
    return std::nullopt;
  }
  // The empty list is a choice of none; parse_answer takes only what was typed.
  if (field.kind == Kind::Choices && text->empty()) {
    const auto fewest = number_member(field.schema, "minItems");
    if (!fewest || *fewest <= 0) return value;
  }
  std::optional<json> parsed = parse_answer(field, *text, problem);
  if (!parsed) return std::nullopt;
  return field.kind == Kind::Text ? value : parsed;
}

std::string shown_value(const json& value) {
  if (value.is_string()) return terminal_line(value.get<std::string>());
  if (value.is_boolean()) return value.get<bool>() ? "y" : "n";
  if (value.is_array()) {
    std::string text;
    for (const json& item : value) {
      text += (text.empty() ? "" : ", ") + shown_value(item);
    }
    return text;
  }
  return terminal_line(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string choice_list(const Field& field) {
  std::string text;
  for (const Choice& choice : field.choices) {
    if (!text.empty()) text += ", ";
    text += terminal_line(choice.value);
    if (!choice.title.empty()) text += " (" + terminal_line(choice.title) + ")";
  }
  return text;
}

// What kind of answer the field takes, when that is not plain text.
std::string hint(const Field& field) {
  switch (field.kind) {
    case Kind::Boolean:
      return "y or n";
    case Kind::Integer:
    case Kind::Number: {
      std::string text = field.kind == Kind::Integer ? "a whole number" : "a number";
      const auto minimum = number_member(field.schema, "minimum");
      const auto maximum = number_member(field.schema, "maximum");
      if (minimum) text += " from " + number_text(*minimum);
      if (maximum) text += " up to " + number_text(*maximum);
      return text;
    }
    case Kind::Text: {
      const std::string format = string_member(field.schema, "format");
      if (format == "email") return "an email address";
      if (format == "uri") return "a URI";
      if (format == "date") return "a date, YYYY-MM-DD";
      if (format == "date-time") return "a date and time, YYYY-MM-DDTHH:MM:SSZ";
      return {};
    }
    case Kind::Choice:
      return "one of: " + choice_list(field);
    case Kind::Choices:
      return "any of, separated by commas: " + choice_list(field);
    case Kind::Unknown:
      break;
  }
  return {};
}

void describe(const Field& field, std::ostream& out) {
  const std::string title = string_member(field.schema, "title");
  const std::string description = string_member(field.schema, "description");
  out << '\n' << (title.empty() ? terminal_line(field.name) : terminal_line(title));
  if (!title.empty()) out << " (" << terminal_line(field.name) << ")";
  if (field.required) out << ", required";
  out << '\n';
  if (!description.empty()) out << "  " << terminal_line(description) << '\n';
  if (const std::string kind = hint(field); !kind.empty()) out << "  " << kind << '\n';
}

mcp::ElicitationResult declined(std::ostream& out, const std::string& why) {
  out << "Declined: " << why << ".\n";
  out.flush();
  return {Action::Decline, json::object()};
}

}  // namespace

mcp::ElicitationResult ask_form(const mcp::ElicitationRequest& request, const LineReader& read_line,
                                std::ostream& out, const std::function<bool()>& stopped) {
  out << "\nThe server asks: " << terminal_text(request.message) << '\n'
      << "(Enter takes the default in brackets; Ctrl-D declines.)\n";
  json content = json::object();
  for (const Field& field : fields_of(request.requested_schema)) {
    const auto fallback = field.schema.find("default");
    const bool has_default = fallback != field.schema.end();
    if (field.kind == Kind::Unknown) {
      if (field.required && !has_default) {
        return declined(out, quoted_value(field.name) + " cannot be answered here");
      }
      continue;  // the default, if any, is filled in for it
    }
    describe(field, out);
    // A default that breaks the form's own schema is not offered: Enter then
    // asks again, since the default would be filled in for a field left out.
    std::optional<json> usable_default;
    std::string unusable;  // why the default is not offered, told again at each Enter
    if (has_default) {
      std::string problem;
      usable_default = checked_default(field, *fallback, problem);
      if (!usable_default) {
        unusable = "  the server's default " + shown_value(*fallback) + " does not fit (" +
                   problem + "): give a value\n";
        out << unusable;
      }
    }
    while (true) {
      out << "  " << (usable_default ? "[" + shown_value(*usable_default) + "] " : std::string())
          << "> ";
      out.flush();
      std::string answer;
      if (!read_line(answer)) {
        out << '\n';
        if (stopped && stopped()) {
          out.flush();
          return {Action::Cancel, json::object()};
        }
        return declined(out, "end of input");
      }
      if (answer.empty() || (field.kind != Kind::Text && trim(answer).empty())) {
        if (usable_default) {
          content[field.name] = *usable_default;
        } else if (has_default) {
          out << unusable;
          continue;
        } else if (field.required) {
          return declined(out, quoted_value(field.name) + " is required");
        }
        break;
      }
      std::string problem;
      if (std::optional<json> value = parse_answer(field, answer, problem)) {
        content[field.name] = std::move(*value);
        break;
      }
      out << "  " << problem << '\n';
    }
  }
  out.flush();
  return {Action::Accept, std::move(content)};
}

mcp::ElicitationResult answer_with_defaults(const mcp::ElicitationRequest& request,
                                            std::string& why) {
  json content = json::object();
  for (const Field& field : fields_of(request.requested_schema)) {
    const auto fallback = field.schema.find("default");
    if (fallback != field.schema.end()) {
      std::string problem;
      std::optional<json> value = checked_default(field, *fallback, problem);
      if (!value) {
        why = "the default of " + quoted_value(field.name) + " does not fit (" + problem + ")";
        return {Action::Decline, json::object()};
      }
      content[field.name] = std::move(*value);
    } else if (field.required) {
      why = "required field " + quoted_value(field.name) + " has no default";
      return {Action::Decline, json::object()};
    }
  }
  return {Action::Accept, std::move(content)};
}

StoppableInput::StoppableInput(int fd) : fd_(fd) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

StoppableInput::~StoppableInput() {
  for (const int end : wake_) {
    if (end >= 0) ::close(end);
  }
}

bool StoppableInput::read_line(std::string& line) {
  while (true) {
    if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
      line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return true;
    }
    if (stopped_) return false;
    pollfd watch[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int ready = ::poll(watch, wake_[0] >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || stopped_) return false;
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The last line may lack its newline.
      if (pending_.empty()) return false;
      line = std::move(pending_);
      pending_.clear();
      return true;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

void StoppableInput::stop() {
  stopped_ = true;
  if (wake_[1] >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], "x", 1);
  }
}

}  // namespace orvane::cli
