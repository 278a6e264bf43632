// libFuzzer target for WWW-Authenticate values from a server.
//
// Properties: the parser throws only std::invalid_argument with its one message; what it
// accepts has lower-case token schemes and parameter names, no repeated name in a challenge and
// either a token68 or parameters; written out again (every value quoted and escaped) it parses
// to the same challenges. bearer_challenge never throws and agrees with the parse.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/auth/www_authenticate.hpp"
#include "tests/mcp/fuzz/fuzz_check.hpp"

namespace {

using orvane::fuzz::check;
using orvane::mcp::detail::AuthChallenge;

std::string write_out(const std::vector<AuthChallenge>& challenges) {
  std::string out;
  for (const AuthChallenge& c : challenges) {
    if (!out.empty()) out += ", ";
    out += c.scheme;
    if (!c.token68.empty()) out += " " + c.token68;
    for (std::size_t i = 0; i < c.params.size(); ++i) {
      out += i == 0 ? " " : ", ";
      out += c.params[i].first + "=\"";
      for (char ch : c.params[i].second) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
      }
      out += '"';
    }
  }
  return out;
}

bool lower_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return false;
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<AuthChallenge> challenges;
  try {
    challenges = orvane::mcp::detail::parse_www_authenticate(input);
  } catch (const std::invalid_argument& e) {
    check(std::string_view(e.what()).rfind("MCP WWW-Authenticate header is malformed at byte ",
                                           0) == 0,
          "parser message", e.what());
    check(!orvane::mcp::detail::bearer_challenge(input).has_value(), "bearer of malformed");
    return 0;
  }
  check(!challenges.empty(), "accepted without a challenge");
  const AuthChallenge* bearer = nullptr;
  for (const AuthChallenge& c : challenges) {
    check(lower_token(c.scheme), "scheme", c.scheme);
    check(c.token68.empty() || c.params.empty(), "token68 and params");
    for (std::size_t i = 0; i < c.params.size(); ++i) {
      check(lower_token(c.params[i].first), "param name", c.params[i].first);
      for (std::size_t j = 0; j < i; ++j)
        check(c.params[j].first != c.params[i].first, "repeated param", c.params[i].first);
    }
    if (!bearer && c.scheme == "bearer") bearer = &c;
  }
  const std::string again = write_out(challenges);
  if (again.size() <= orvane::mcp::detail::max_www_authenticate_bytes) {
    const std::vector<AuthChallenge> reparsed = orvane::mcp::detail::parse_www_authenticate(again);
    check(reparsed.size() == challenges.size(), "round trip count", again);
    for (std::size_t i = 0; i < reparsed.size(); ++i) {
      check(reparsed[i].scheme == challenges[i].scheme, "round trip scheme", again);
      check(reparsed[i].token68 == challenges[i].token68, "round trip token68", again);
      check(reparsed[i].params == challenges[i].params, "round trip params", again);
    }
  }
  const auto found = orvane::mcp::detail::bearer_challenge(input);
  check(found.has_value() == (bearer != nullptr), "bearer found");
  if (found) check(found->scope == bearer->param("scope").value_or(""), "bearer scope");
  return 0;
}
