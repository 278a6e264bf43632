#include "cli/auth_options.hpp"

#include "cli/command_line.hpp"

namespace orvane::cli {

namespace {

constexpr AuthOptionSpec kAuthOptions[] = {
    {"--client-id", true}, {"--client-secret", true},       {"--private-key", true},
    {"--scope", true},     {"--client-credentials", false}, {"--client-metadata-url", true},
    {"--dpop", false},     {"--assertion-file", true},
};

}  // namespace

bool AuthOptions::any() const {
  return !client_id.empty() || !client_secret.empty() || !private_key_file.empty() ||
         !scopes.empty() || client_credentials || !client_metadata_url.empty() || dpop ||
         !assertion_file.empty();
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
  if (name == "--dpop") auth.dpop = true;
  if (name == "--assertion-file") auth.assertion_file = value;
}

const char* const auth_usage_text = R"(
Authorization (URL servers only): a server that answers 401 is logged in to
with OAuth. The authorization page opens with $BROWSER (else its address is
printed on standard error), and the program waits for the browser to come
back to http://127.0.0.1:PORT/callback, for --timeout or else 5 minutes.
Tokens are kept per server in $XDG_CONFIG_HOME/orvane-mcp/ (else
~/.config/orvane-mcp/), readable by the user only, and used by later runs.
An Authorization header given with -H turns this off.
      --client-id ID          a client registered with the authorization
                              server beforehand
      --client-secret SECRET  its secret
      --private-key FILE      its EC P-256 key (PEM) for private_key_jwt
      --scope SCOPE           scopes to ask for (repeatable, or several
                              separated by spaces)
      --client-credentials    authorize as a machine client, no browser
      --client-metadata-url URL
                              the client's metadata document (https), used
                              as its id where the server supports that
      --assertion-file FILE   authorize as a workload with the JWT in FILE
                              (the JWT bearer grant), read afresh for
                              every grant; no browser
      --dpop                  bind the tokens to a key of this program's
                              (DPoP), kept with them; a stolen token is
                              then of no use elsewhere
)";

}  // namespace orvane::cli
