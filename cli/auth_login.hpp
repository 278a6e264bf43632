#pragma once

#include "cli/command_line.hpp"
#include "mcp/http/mcp_client_config.hpp"

namespace orvane::cli {

// Turns on authorization for the URL server of `options` in `config`: the token file, the
// loopback redirect and the browser; left off when an Authorization header is given, or for
// plain http to another host unless authorization options ask for it. Throws
// std::invalid_argument, which the caller reports as a usage error, for options that cannot be
// used (an unreadable private key file, a secret without a client id).
void configure_authorization(const Options& options, const EnvironmentLookup& environment,
                             mcp::MCPClientConfig& config);

// The logout command: forgets the tokens kept for the URL server of `options` and says so on
// standard output. Returns the exit status: 0 also when nothing was kept.
int logout(const Options& options, const EnvironmentLookup& environment);

}  // namespace orvane::cli
