#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interfaces/export.hpp"

namespace orvane::mcp::detail {

// One challenge of a WWW-Authenticate field: its scheme and either a token68 or parameters.
struct AuthChallenge {
  std::string scheme;  // lower case
  std::string token68;
  std::vector<std::pair<std::string, std::string>> params;  // names lower case, values unquoted

  // The first parameter of this name (given in lower case); nullopt when absent.
  std::optional<std::string> param(std::string_view name) const;
};

// Longest field value parsed; a longer one is refused as malformed.
inline constexpr std::size_t max_www_authenticate_bytes = 16384;

// Parses a WWW-Authenticate value: one or more comma-separated challenges (several fields
// joined with ", " as RFC 9110 allows), schemes and parameter names in any case, quoted strings
// with backslash escapes, token68 credentials. Throws std::invalid_argument
// ("MCP WWW-Authenticate header is malformed at byte N") for anything else.
ORVANE_API std::vector<AuthChallenge> parse_www_authenticate(std::string_view value);

// What the Bearer challenge tells an OAuth client.
struct BearerChallenge {
  std::string resource_metadata;  // empty when absent
  std::string scope;
  std::string error;
  std::string error_description;
};

// The first Bearer challenge of `value` (or of the scheme given in lower case, "dpop" say);
// nullopt when there is none or the field is malformed.
ORVANE_API std::optional<BearerChallenge> bearer_challenge(std::string_view value,
                                                           std::string_view scheme = "bearer");

}  // namespace orvane::mcp::detail
