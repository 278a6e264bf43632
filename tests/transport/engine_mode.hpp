#pragma once

// The layout the tests' engines run in. Built with VESK_TEST_ON_EXECUTOR, every engine runs on
// one io_context of the test program, run by two threads of its own, instead of on I/O threads
// of the engine's own; the same tests then check the same behaviours in that layout.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/running_context.hpp"
#include "transport/transport.hpp"

namespace vesk::transport::test {

#ifdef VESK_TEST_ON_EXECUTOR
inline constexpr bool on_caller_executor = true;
#else
inline constexpr bool on_caller_executor = false;
#endif

using orvane::test::RunningContext;
using orvane::test::test_context;

inline TransportOptions engine_options(TransportOptions options = {}) {
  if (on_caller_executor) options.executor = test_context().executor();
  return options;
}

}  // namespace vesk::transport::test
