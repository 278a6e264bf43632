#pragma once
// The layout the HTTP tests' sessions run in. Built with ORVANE_HTTP_TEST_ON_EXECUTOR, every
// session runs on one io_context of the test program, run by two threads of its own, instead of
// on a worker thread and the process's shared engine; the same tests then check the same
// behaviours there.
#include <memory>
#include <string>
#include <utility>

#include "mcp/http/http_transport.hpp"
#include "tests/support/running_context.hpp"

namespace orvane::test {

#ifdef ORVANE_HTTP_TEST_ON_EXECUTOR
inline constexpr bool http_on_caller_executor = true;
#else
inline constexpr bool http_on_caller_executor = false;
#endif

// `config` in the tests' layout.
inline mcp::MCPClientConfig in_test_layout(mcp::MCPClientConfig config) {
  if (http_on_caller_executor) config.executor = test_context().executor();
  return config;
}

inline std::shared_ptr<mcp::detail::HttpTransport> open_session(std::string url,
                                                                mcp::MCPClientConfig config = {}) {
  return mcp::detail::HttpTransport::open(std::move(url), in_test_layout(std::move(config)));
}

}  // namespace orvane::test
