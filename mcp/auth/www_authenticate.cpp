// WWW-Authenticate after RFC 9110 section 11.6.1: challenges, auth-params and token68.
#include "mcp/auth/www_authenticate.hpp"

#include <stdexcept>
#include <string>

namespace orvane::mcp::detail {
namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token68_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~+/").find(c) != std::string_view::npos;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::vector<AuthChallenge> run() {
    if (s_.size() > max_www_authenticate_bytes) fail();
    std::vector<AuthChallenge> challenges;
    skip_separators();
    while (pos_ < s_.size()) {
      challenges.push_back(challenge());
      skip_separators();
    }
    if (challenges.empty()) fail();
    return challenges;
  }

 private:
  [[noreturn]] void fail() const {
    throw std::invalid_argument("MCP WWW-Authenticate header is malformed at byte " +
                                std::to_string(pos_));
  }

  bool at_end() const { return pos_ >= s_.size(); }
  void skip_ows() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  // Empty list elements are allowed between challenges.
  void skip_separators() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == ',')) ++pos_;
  }

  std::string token() {
    const std::size_t start = pos_;
    while (!at_end() && is_tchar(s_[pos_])) ++pos_;
    if (pos_ == start) fail();
    return std::string(s_.substr(start, pos_ - start));
  }

  std::string quoted_string() {
    ++pos_;  // the opening quote
    std::string value;
    while (true) {
      if (at_end()) fail();
      const char c = s_[pos_++];
      if (c == '"') return value;
      const auto byte = static_cast<unsigned char>(c);
      if (c == '\\') {
        if (at_end()) fail();
        const auto escaped = static_cast<unsigned char>(s_[pos_]);
        if ((escaped < 0x20 && escaped != '\t') || escaped == 0x7f) fail();
        value += s_[pos_++];
      } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
        fail();
      } else {
        value += c;
      }
    }
  }

  // A token68 runs to the end or a comma after optional blanks; "a=b" is a parameter.
  bool token68_ahead() const {
    std::size_t p = pos_;
    while (p < s_.size() && is_token68_char(s_[p])) ++p;
    if (p == pos_) return false;
    while (p < s_.size() && s_[p] == '=') ++p;
    while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t')) ++p;
    return p == s_.size() || s_[p] == ',';
  }

  // After a comma: another parameter of this challenge (token, blanks, "=") or a new challenge.
  bool param_ahead() const {
    std::size_t p = pos_;
    while (p < s_.size() && is_tchar(s_[p])) ++p;
    if (p == pos_) return false;
    while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t')) ++p;
    return p < s_.size() && s_[p] == '=';
  }

  AuthChallenge challenge() {
    AuthChallenge result;
    for (char c : token()) result.scheme += lower(c);
    if (at_end() || s_[pos_] == ',') return result;
    if (s_[pos_] != ' ' && s_[pos_] != '\t') fail();
    skip_ows();
    if (at_end() || s_[pos_] == ',') return result;
    if (token68_ahead()) {
      const std::size_t start = pos_;
      while (!at_end() && (is_token68_char(s_[pos_]) || s_[pos_] == '=')) ++pos_;
      result.token68 = std::string(s_.substr(start, pos_ - start));
      skip_ows();
      return result;
    }
    while (true) {
      std::string name;
      for (char c : token()) name += lower(c);
      skip_ows();
      if (at_end() || s_[pos_] != '=') fail();
      ++pos_;
      skip_ows();
      if (at_end()) fail();
      std::string value = s_[pos_] == '"' ? quoted_string() : token();
      for (const auto& [existing, unused] : result.params) {
        // A repeated parameter makes the challenge ambiguous.
        if (existing == name) fail();
      }
      result.params.emplace_back(std::move(name), std::move(value));
      skip_ows();
      if (at_end()) return result;
      if (s_[pos_] != ',') fail();
      while (!at_end() && (s_[pos_] == ',' || s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
      if (at_end() || !param_ahead()) return result;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> AuthChallenge::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::vector<AuthChallenge> parse_www_authenticate(std::string_view value) {
  return Parser(value).run();
}

std::optional<BearerChallenge> bearer_challenge(std::string_view value, std::string_view scheme) {
  std::vector<AuthChallenge> challenges;
  try {
    challenges = parse_www_authenticate(value);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  for (const AuthChallenge& challenge : challenges) {
    if (challenge.scheme != scheme) continue;
    BearerChallenge bearer;
    bearer.resource_metadata = challenge.param("resource_metadata").value_or("");
    bearer.scope = challenge.param("scope").value_or("");
    bearer.error = challenge.param("error").value_or("");
    bearer.error_description = challenge.param("error_description").value_or("");
    return bearer;
  }
  return std::nullopt;
}

}  // namespace orvane::mcp::detail
