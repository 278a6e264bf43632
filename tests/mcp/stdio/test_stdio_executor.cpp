// What only a session on a caller's executor does: no thread of its own, calls that complete
// where that executor runs, a context's run() left free between calls, and a shutdown or an
// end of the context that the session survives.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/mcp/stdio/stdio_test_support.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

StdioClientConfig on(const asio::any_io_executor& executor, bool capture_stderr = true,
                     std::vector<std::string> options = {}) {
  StdioClientConfig config = server_config(std::move(options));
  config.executor = executor;
  config.policy.capture_stderr = capture_stderr;
  return config;
}

struct Outcome {
  int answered = 0;
  int elsewhere = 0;  // completions on another thread, or off the context
  int closed = 0;
  int other_errors = 0;
  std::size_t most_threads = 0;
};

// `count` calls one after another on `session`, awaited on the context's own thread.
asio::awaitable<void, asio::any_io_executor> sequential_calls(
    std::shared_ptr<StdioTransport> session, asio::io_context::executor_type context, int count,
    std::thread::id runner, std::shared_ptr<Outcome> outcome, bool shut_down_after) {
  for (int i = 1; i <= count; ++i) {
    json params = {{"n", i}};
    json message = request(i, "echo", std::move(params));
    json answer = co_await session->exchange(std::move(message), Clock::now() + 10s, nullptr);
    if (answer["result"]["n"] == i) ++outcome->answered;
    if (std::this_thread::get_id() != runner || !context.running_in_this_thread())
      ++outcome->elsewhere;
    outcome->most_threads = std::max(outcome->most_threads, thread_count());
  }
  if (shut_down_after) session->shutdown();
}

// On a context that only the test thread runs: the sessions start no thread, every call
// completes on this thread, and run() returns once the calls are done although each had a
// deadline seconds away (a session without standard-error capture keeps nothing armed).
TEST(StdioOnExecutor, RunsWhereTheExecutorRunsWithNoThreadOfItsOwn) {
  asio::io_context context;
  const std::size_t threads_before = thread_count();
  const auto runner = std::this_thread::get_id();
  std::vector<std::shared_ptr<StdioTransport>> sessions;
  auto outcome = std::make_shared<Outcome>();
  for (int s = 0; s < 8; ++s) {
    sessions.push_back(StdioTransport::spawn(on(context.get_executor(), s % 2 == 0)));
    asio::co_spawn(
        context,
        sequential_calls(sessions.back(), context.get_executor(), 20, runner, outcome, s % 2 == 0),
        asio::detached);
  }
  EXPECT_EQ(thread_count(), threads_before);
  const auto started = Clock::now();
  context.run_for(20s);
  EXPECT_TRUE(context.stopped()) << "run() held after the calls";
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_EQ(outcome->answered, 8 * 20);
  EXPECT_EQ(outcome->elsewhere, 0);
  EXPECT_EQ(outcome->most_threads, threads_before);
  EXPECT_EQ(thread_count(), threads_before);
  // The idle sessions stay open; shut down from a thread that runs their context.
  asio::post(context, [&] {
    for (auto& session : sessions) session->shutdown();
  });
  context.restart();
  context.run_for(10s);
  EXPECT_TRUE(context.stopped());
  for (auto& session : sessions) EXPECT_EQ(session->process_id(), -1);
}

// A session that captures standard error keeps that read armed while the child lives, so
// run() does not return on its own; run_for() returns, and after shutdown() run() does.
TEST(StdioOnExecutor, StandardErrorCaptureHoldsRunUntilShutdown) {
  asio::io_context context;
  auto session = StdioTransport::spawn(on(context.get_executor(), true));
  auto outcome = std::make_shared<Outcome>();
  asio::co_spawn(context,
                 sequential_calls(session, context.get_executor(), 3, std::this_thread::get_id(),
                                  outcome, false),
                 asio::detached);
  context.run_for(300ms);
  EXPECT_EQ(outcome->answered, 3);
  EXPECT_FALSE(context.stopped());
  const int pid = session->process_id();
  session->shutdown();  // nobody runs the context: waited for briefly, then ended from here
  EXPECT_EQ(session->process_id(), -1);
  EXPECT_TRUE(process_gone(pid));
  context.restart();
  context.run_for(5s);
  EXPECT_TRUE(context.stopped());
}

// Blocking calls from four threads, and coroutine calls from another context, while one
// thread runs the session's executor: every call gets its own answer.
TEST(StdioOnExecutor, BlockingCallsFromFourThreadsAndCallsFromAnotherExecutor) {
  RunningContext running(1);
  auto session = StdioTransport::spawn(on(running.executor()));
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const int id = (t + 1) * 1000 + i;  // apart from the other context's 1 to 50
        if (call(*session, request(id, "echo", {{"n", id}}))["result"]["n"] == id) ++answered;
      }
    });
  }
  asio::io_context other;
  auto outcome = std::make_shared<Outcome>();
  asio::co_spawn(other,
                 sequential_calls(session, other.get_executor(), 50, std::this_thread::get_id(),
                                  outcome, false),
                 asio::detached);
  other.run();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(answered.load(), 200);
  EXPECT_EQ(outcome->answered, 50);
  EXPECT_EQ(outcome->elsewhere, 0);  // completed back on the other context
}

asio::awaitable<void, asio::any_io_executor> silent_call(std::shared_ptr<StdioTransport> session,
                                                         int id, std::shared_ptr<Outcome> outcome) {
  try {
    json message = request(id, "silent");
    co_await session->exchange(std::move(message), Clock::now() + 30s, nullptr);
    ++outcome->answered;
  } catch (const MCPTransportError& e) {
    if (e.failure() == MCPFailure::Closed) {
      ++outcome->closed;
    } else {
      ++outcome->other_errors;
    }
  } catch (...) {
    ++outcome->other_errors;
  }
}

// Calls in flight on the executor, a shutdown from another thread: each ends with Closed, the
// child is gone when shutdown() returns, and run() then returns.
TEST(StdioOnExecutor, ShutdownFromAnotherThreadEndsCallsInFlightWithClosed) {
  for (const bool capture : {true, false}) {
    SCOPED_TRACE(capture ? "capturing standard error" : "plain");
    asio::io_context context;
    auto session = StdioTransport::spawn(on(context.get_executor(), capture));
    auto outcome = std::make_shared<Outcome>();
    for (int i = 1; i <= 16; ++i)
      asio::co_spawn(context, silent_call(session, i, outcome), asio::detached);
    const int pid = session->process_id();
    std::thread stopper([&] {
      std::this_thread::sleep_for(100ms);
      session->shutdown();
      EXPECT_EQ(session->process_id(), -1);
    });
    context.run_for(10s);
    stopper.join();
    EXPECT_TRUE(context.stopped());
    EXPECT_EQ(outcome->closed, 16);
    EXPECT_EQ(outcome->answered + outcome->other_errors, 0);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(transport_error([&] { call(*session, request(1, "echo")); }).failure(),
              MCPFailure::Closed);
  }
}

// The context ends first, destroyed or only stopped, with a session open: the child is ended,
// later calls are Closed, and nothing is left open. (A call still in flight then can never
// complete; the header asks callers to end their calls first.)
TEST(StdioOnExecutor, ContextEndedWithASessionOpen) {
  for (const bool destroyed : {true, false}) {
    SCOPED_TRACE(destroyed ? "destroyed" : "stopped");
    const std::size_t fds_before = fd_count();
    auto context = std::make_unique<asio::io_context>();
    auto session = StdioTransport::spawn(on(context->get_executor(), true));
    context->run_for(100ms);
    const int pid = session->process_id();
    if (destroyed) {
      context.reset();
      EXPECT_EQ(session->process_id(), -1);
    } else {
      context->stop();
      session->shutdown();
      EXPECT_EQ(session->process_id(), -1);
    }
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(transport_error([&] { call(*session, request(2, "echo")); }).failure(),
              MCPFailure::Closed);
    session.reset();
    context.reset();  // a stopped context's end frees what the session left there
    EXPECT_EQ(fd_count(), fds_before);
  }
}

}  // namespace
}  // namespace orvane::test
