#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace orvane::test {

// A context run by a few threads until the program ends: the caller's executor of the tests
// that run their sessions or engines there.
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

}  // namespace orvane::test
