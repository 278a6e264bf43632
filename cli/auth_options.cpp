#include "cli/auth_options.hpp"

#include "cli/command_line.hpp"

namespace orvane::cli {

namespace {

constexpr AuthOptionSpec kAuthOptions[] = {
    {"--client-id", true},
    {"--client-secret", true},
    {"--private-key", true},
    {"--scope", true},
    {"--client-credentials", false},
    {"--client-metadata-url", true},
};

}  // namespace

bool AuthOptions::any() const {
  return !client_id.empty() || !client_secret.empty() || !private_key_file.empty() ||
         !scopes.empty() || client_credentials || !client_metadata_url.empty();
}

const AuthOptionSpec* find_auth_option(std::string_view name) {
  for (const AuthOptionSpec& spec : kAuthOptions) {
    if (name == spec.long_name) return &spec;
  }
  return nullptr;
}

void apply_auth_option(AuthOptions& auth, const AuthOptionSpec& spec, const std::string& value) {
  const std::string_view name = spec.long_name;
  if (name == "--client-id") auth.client_id = value;
  if (name == "--client-secret") auth.client_secret = value;
  if (name == "--private-key") auth.private_key_file = value;
  if (name == "--scope") auth.scopes.push_back(value);
  if (name == "--client-credentials") auth.client_credentials = true;
  if (name == "--client-metadata-url") auth.client_metadata_url = value;
}

const char* const auth_usage_text = R"(
Authorization (URL servers only): a server that answers 401 is logged in to
with OAuth; the browser ($BROWSER, else the address is printed) comes back to
a loopback address of this program. Tokens are kept per server in
$XDG_CONFIG_HOME/orvane-mcp/ (readable by the user only).
      --client-id ID          a client registered with the authorization
                              server beforehand
      --client-secret SECRET  its secret
      --private-key FILE      its EC P-256 key (PEM) for private_key_jwt
      --scope SCOPE           a scope to ask for (repeatable)
      --client-credentials    authorize as a machine client, no browser
      --client-metadata-url URL
                              the client's metadata document, used as its
                              id where the server supports that
  logout                      (command) forgets the server's tokens
)";

}  // namespace orvane::cli
