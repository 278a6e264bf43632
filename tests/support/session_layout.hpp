#pragma once
// The layout the public client's tests run their sessions in. Built with ORVANE_TEST_ON_EXECUTOR,
// every stdio and HTTP session runs on one io_context of the test program, run by one thread of
// its own, instead of on threads of the session's own; the same tests then check the same
// behaviours there.
#include <string>
#include <utility>
#include <vector>

#include "mcp/http/mcp_client_config.hpp"
#include "mcp/stdio/stdio_client_config.hpp"
#include "tests/support/running_context.hpp"

namespace orvane::test {

#ifdef ORVANE_TEST_ON_EXECUTOR
inline constexpr bool sessions_on_caller_executor = true;
#else
inline constexpr bool sessions_on_caller_executor = false;
#endif

// The one executor thread every session of the program shares.
inline RunningContext& session_context() {
  static RunningContext context(1);
  return context;
}

inline mcp::MCPClientConfig in_session_layout(mcp::MCPClientConfig config) {
  if (sessions_on_caller_executor) config.executor = session_context().executor();
  return config;
}

inline mcp::StdioClientConfig in_session_layout(mcp::StdioClientConfig config) {
  if (sessions_on_caller_executor) config.executor = session_context().executor();
  return config;
}

// A plain launch of `argv` in the layout: on an executor, the settings of a plain launch.
inline mcp::StdioClientConfig plain_launch(std::vector<std::string> argv) {
  mcp::StdioClientConfig config;
  config.argv = std::move(argv);
  config.policy = mcp::StdioSessionPolicy::plain();
  return in_session_layout(std::move(config));
}

}  // namespace orvane::test
