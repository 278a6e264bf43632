#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::cli {

// How orvane-mcp authorizes at a URL server that asks for it (OAuth).
struct AuthOptions {
  std::string client_id;
  std::string client_secret;
  std::string private_key_file;
  std::vector<std::string> scopes;
  bool client_credentials = false;
  std::string client_metadata_url;
  bool dpop = false;
  std::string assertion_file;

  // True when any option was given (they apply to URL servers only).
  bool any() const;
};

struct AuthOptionSpec {
  const char* long_name;
  bool takes_value;
};

// The authorization option called `name` ("--client-id"); null for any other.
const AuthOptionSpec* find_auth_option(std::string_view name);

// Records an option found by find_auth_option. Throws UsageError.
void apply_auth_option(AuthOptions& auth, const AuthOptionSpec& spec, const std::string& value);

// The help text's part on authorization, printed after usage_text.
extern const char* const auth_usage_text;

}  // namespace orvane::cli
