#include "cli/auth_login.hpp"

namespace orvane::cli {

void configure_authorization(const Options& /*options*/, const EnvironmentLookup& /*environment*/,
                             mcp::MCPClientConfig& /*config*/) {}

int logout(const Options& /*options*/, const EnvironmentLookup& /*environment*/) { return 0; }

}  // namespace orvane::cli
