#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/json.hpp"
#include "interfaces/mcp_types.hpp"
#include "interfaces/run_sync.hpp"
#include "mcp/stdio/stdio_transport.hpp"
#include "tests/support/proc_counts.hpp"
#include "tests/support/running_context.hpp"

namespace orvane::test {

using mcp::MCPFailure;
using mcp::MCPTransportError;
using mcp::StdioClientConfig;
using mcp::StdioEnvironmentMode;
using mcp::detail::StdioTransport;
using Clock = std::chrono::steady_clock;

// The macro has to be defined by the build as a string constant, or this header does not compile.
inline constexpr const char* test_server = ORVANE_STDIO_TEST_SERVER;

// The server path takes slot 0, so the options begin at argv[1], where the server starts parsing.
inline std::vector<std::string> server_argv(std::vector<std::string> options = {}) {
  std::vector<std::string> argv;
  argv.reserve(options.size() + 1);
  argv.emplace_back(test_server);
  for (std::string& option : options) argv.push_back(std::move(option));
  return argv;
}

inline StdioClientConfig server_config(std::vector<std::string> options = {}) {
  StdioClientConfig config;
  config.argv = server_argv(std::move(options));
  return config;
}

// The layout the tests' sessions run in. Built with ORVANE_STDIO_TEST_ON_EXECUTOR, every
// session runs on one io_context of the test program, run by two threads of its own, instead
// of on a worker thread of its own; the same tests then check the same behaviours there.
#ifdef ORVANE_STDIO_TEST_ON_EXECUTOR
inline constexpr bool on_caller_executor = true;
#else
inline constexpr bool on_caller_executor = false;
#endif

using orvane::test::RunningContext;
using orvane::test::test_context;

// Configured launch in the tests' layout.
inline std::shared_ptr<StdioTransport> spawn_session(StdioClientConfig config) {
  if (on_caller_executor) config.executor = test_context().executor();
  return StdioTransport::spawn(std::move(config));
}

// Plain launch in the tests' layout: on an executor, the same settings as a configured one.
inline std::shared_ptr<StdioTransport> spawn_session(const std::vector<std::string>& argv) {
  if (!on_caller_executor) return StdioTransport::spawn(argv);
  StdioClientConfig config;
  config.argv = argv;
  config.policy = mcp::StdioSessionPolicy::plain();
  return spawn_session(std::move(config));
}

inline json request(int id, const std::string& method, json params = json::object()) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// Blocking exchange through a private io_context, as blocking callers do.
inline json call(StdioTransport& session, json message,
                 Clock::time_point deadline = Clock::time_point::max(),
                 std::shared_ptr<graph::CancelToken> cancel = nullptr) {
  return async::run_sync<json>(session.exchange(std::move(message), deadline, std::move(cancel)));
}

// Gives the send a JSON result, here null, so that run_sync<json> can drive it. The session is
// held by reference and must outlive the coroutine.
inline asio::awaitable<json, asio::any_io_executor> notify_as_json(StdioTransport& session,
                                                                   json message) {
  co_await session.send(std::move(message));
  co_return json();
}

// Leaves out "id", which is what makes the message a notification; no answer is awaited.
inline void notify(StdioTransport& session, const std::string& method) {
  json message = {{"jsonrpc", "2.0"}, {"method", method}};
  async::run_sync<json>(notify_as_json(session, std::move(message)));
}

// Runs `action`, which must throw MCPTransportError, and returns the error.
inline MCPTransportError transport_error(const std::function<void()>& action) {
  try {
    action();
  } catch (const MCPTransportError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    return MCPTransportError(MCPFailure::Io, std::string("unexpected: ") + e.what());
  }
  // A missing or foreign exception is recorded as a test failure, and a placeholder Io error is
  // returned so the caller's own checks can still run.
  ADD_FAILURE() << "no exception";
  return MCPTransportError(MCPFailure::Io, "no exception");
}

// Exit status of a child that has ended, without reaping it; nullopt if it
// is still running after `limit`.
inline std::optional<int> exit_status(int pid,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::optional<int> status;
  eventually(
      [&] {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
          return false;
        }
        // With WNOHANG a child that is still running gives success with si_pid 0, hence the zeroed
        // struct and this comparison. A child killed by a signal ends the polling too, but leaves
        // the status empty.
        if (info.si_pid != pid) return false;
        if (info.si_code == CLD_EXITED) status = info.si_status;
        return true;
      },
      limit);
  return status;
}

// True once `pid` no longer exists or is only a zombie left for its reaper.
inline bool process_gone(int pid) {
  // Signal 0 only tests for existence, and a zombie still passes, so its state letter is read from
  // /proc below.
  if (::kill(pid, 0) != 0) return true;
  FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (file == nullptr) return true;
  char state = '?';
  const int matched = std::fscanf(file, "%*d (%*[^)]) %c", &state);
  std::fclose(file);
  return matched == 1 && (state == 'Z' || state == 'X');
}

}  // namespace orvane::test
