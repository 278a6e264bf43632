#pragma once

// The layout the tests' engines run in. Built with VESK_TEST_ON_EXECUTOR, every engine runs on
// one io_context of the test program, run by two threads of its own, instead of on I/O threads
// of the engine's own; the same tests then check the same behaviours in that layout.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "transport/transport.hpp"

namespace vesk::transport::test {

#ifdef VESK_TEST_ON_EXECUTOR
inline constexpr bool on_caller_executor = true;
#else
inline constexpr bool on_caller_executor = false;
#endif

// A context run by a few threads until the program ends.
class RunningContext {
 public:
  explicit RunningContext(int threads = 2) : guard_(context_.get_executor()) {
    for (int i = 0; i < threads; ++i) runners_.emplace_back([this] { context_.run(); });
  }
  ~RunningContext() {
    guard_.reset();
    for (auto& runner : runners_) runner.join();
  }
  RunningContext(const RunningContext&) = delete;
  RunningContext& operator=(const RunningContext&) = delete;

  asio::io_context::executor_type executor() { return context_.get_executor(); }

 private:
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> runners_;
};

inline RunningContext& test_context() {
  static RunningContext context;
  return context;
}

inline TransportOptions engine_options(TransportOptions options = {}) {
  if (on_caller_executor) options.executor = test_context().executor();
  return options;
}

}  // namespace vesk::transport::test
