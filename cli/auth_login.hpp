#pragma once

#include "cli/command_line.hpp"
#include "mcp/http/mcp_client_config.hpp"

namespace orvane::cli {

// Turns on authorization for the URL server of `options` in `config`: the token file, the
// loopback redirect and the browser. Throws UsageError for options that cannot be used.
void configure_authorization(const Options& options, const EnvironmentLookup& environment,
                             mcp::MCPClientConfig& config);

// The logout command: forgets the tokens kept for the URL server of `options`. Returns the
// exit status.
int logout(const Options& options, const EnvironmentLookup& environment);

}  // namespace orvane::cli
