// Calls on the engine of an executor: awaited there they cross no thread, every call given an
// executor of one context shares its engine, and calls from elsewhere are posted to it.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "interfaces/async_http.hpp"
#include "tests/async/post_runner.hpp"
#include "tests/support/proc_counts.hpp"
#include "tests/transport/wire_server.hpp"

namespace orvane::async::test {
namespace {

using namespace std::chrono_literals;
using vesk::transport::test::WireServer;

const std::string ok_reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

int thread_count() { return static_cast<int>(orvane::test::thread_count()); }

RequestOptions on_engine_of(const asio::any_io_executor& executor) {
  RequestOptions options;
  options.timeout_ms = 5000;
  options.engine_executor = executor;
  return options;
}

struct Tally {
  int ok = 0;
  int failed = 0;
  int elsewhere = 0;  // sink calls or resumptions off the expected thread
};

// `calls` calls one after another, each checking where its sink and its resumption ran.
asio::awaitable<void, asio::any_io_executor> call_in_turn(std::string port, int calls,
                                                          asio::any_io_executor engine,
                                                          std::thread::id expected,
                                                          std::shared_ptr<Tally> tally) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < calls; ++i) {
    ResponseSink sink;
    sink.on_body = [tally, expected](std::string_view) {
      if (std::this_thread::get_id() != expected) ++tally->elsewhere;
      return true;
    };
    try {
      HttpResponse response = co_await async_post_streamed(
          executor, "127.0.0.1", port, "/mcp", "{}", {}, false, on_engine_of(engine), sink);
      ++(response.status == 200 ? tally->ok : tally->failed);
    } catch (...) {
      ++tally->failed;
    }
    if (vesk::transport::on_io_thread()) ++tally->elsewhere;
  }
}

// Two coroutines in turn and then eight at once on a context that only the test thread runs:
// the engine's work and every resumption stay on this thread, no thread is started (not even the
// process's shared engine), and the calls in turn share one keep-alive connection.
TEST(AsyncPostOnExecutor, AwaitedThereNoThreadIsCrossed) {
  WireServer server(WireServer::keep_alive(ok_reply));
  const std::string port = std::to_string(server.port());
  asio::io_context context;
  const int threads_before = thread_count();
  const auto here = std::this_thread::get_id();
  auto tally = std::make_shared<Tally>();
  for (int round = 0; round < 2; ++round) {
    asio::co_spawn(context, call_in_turn(port, 10, context.get_executor(), here, tally),
                   asio::detached);
    context.restart();
    context.run();
  }
  EXPECT_EQ(server.connections(), 1);
  for (int i = 0; i < 8; ++i)
    asio::co_spawn(context, call_in_turn(port, 5, context.get_executor(), here, tally),
                   asio::detached);
  context.restart();
  context.run();
  EXPECT_EQ(tally->ok, 60);
  EXPECT_EQ(tally->failed, 0);
  EXPECT_EQ(tally->elsewhere, 0);
  // Only the server's handlers of its connections were added.
  EXPECT_EQ(thread_count(), threads_before + server.connections());
}

// A call that fails at once resumes its coroutine in the engine's turn, where the next call
// begins: a refused connection or a bad target, one after another, ends each call with its own
// error and never stalls the next one.
TEST(AsyncPostOnExecutor, CallsThatFailAtOnceFollowOneAnother) {
  std::string refused;
  {
    WireServer closed(WireServer::silent());
    refused = std::to_string(closed.port());
  }
  WireServer server(WireServer::keep_alive(ok_reply));
  const std::string port = std::to_string(server.port());
  asio::io_context context;
  std::vector<int> errors;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void, asio::any_io_executor> {
        auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < 9; ++i) {
          const bool bad_target = i % 3 == 1;
          const std::string& to = i % 3 == 2 ? port : refused;
          try {
            HttpResponse response =
                co_await async_post(executor, "127.0.0.1", to, bad_target ? "x y" : "/mcp", "{}",
                                    {}, false, on_engine_of(executor));
            errors.push_back(response.status == 200 ? 0 : -1);
          } catch (const std::system_error& failure) {
            errors.push_back(failure.code().value());
          }
        }
      },
      asio::detached);
  context.run_for(20s);
  ASSERT_EQ(errors.size(), 9u);
  for (std::size_t i = 0; i < errors.size(); i += 3) {
    EXPECT_EQ(errors[i], ECONNREFUSED) << i;
    EXPECT_NE(errors[i + 1], 0) << i + 1;
    EXPECT_EQ(errors[i + 2], 0) << i + 2;
  }
}

// Coroutines on a context of the test thread call through the engine of a context that another
// thread runs: the calls are posted there, and each coroutine resumes on its own thread. A
// strand of that context names the same engine.
TEST(AsyncPostOnExecutor, CallsFromAnotherExecutorArePostedToTheEngine) {
  WireServer server(WireServer::keep_alive(ok_reply));
  const std::string port = std::to_string(server.port());
  asio::io_context engine_context;
  auto guard = asio::make_work_guard(engine_context);
  std::thread engine_runner([&] { engine_context.run(); });
  {
    asio::io_context callers;
    const auto here = std::this_thread::get_id();
    auto tally = std::make_shared<Tally>();
    for (int i = 0; i < 4; ++i) {
      asio::any_io_executor engine = i % 2
                                         ? asio::any_io_executor(asio::make_strand(engine_context))
                                         : asio::any_io_executor(engine_context.get_executor());
      asio::co_spawn(
          callers,
          [port, engine, here, tally]() -> asio::awaitable<void, asio::any_io_executor> {
            for (int n = 0; n < 10; ++n) {
              try {
                HttpResponse response =
                    co_await async_post(co_await asio::this_coro::executor, "127.0.0.1", port,
                                        "/mcp", "{}", {}, false, on_engine_of(engine));
                ++(response.status == 200 && response.body == "ok" ? tally->ok : tally->failed);
              } catch (...) {
                ++tally->failed;
              }
              if (std::this_thread::get_id() != here) ++tally->elsewhere;
            }
          },
          asio::detached);
    }
    callers.run();
    EXPECT_EQ(tally->ok, 40);
    EXPECT_EQ(tally->failed, 0);
    EXPECT_EQ(tally->elsewhere, 0);
    EXPECT_LE(server.connections(), 4);
  }
  guard.reset();
  engine_runner.join();
}

// Calls in flight when their context stops and is destroyed end there: their frames are freed
// and nothing of the engine runs afterwards.
TEST(AsyncPostOnExecutor, DestroyingTheContextEndsCallsInFlight) {
  WireServer silent(WireServer::silent());
  const std::string port = std::to_string(silent.port());
  auto alive = std::make_shared<int>(0);
  {
    asio::io_context context;
    for (int i = 0; i < 4; ++i)
      asio::co_spawn(
          context,
          [port, alive,
           executor = context.get_executor()]() -> asio::awaitable<void, asio::any_io_executor> {
            co_await async_post(executor, "127.0.0.1", port, "/mcp", "{}", {}, false,
                                on_engine_of(executor));
          },
          asio::detached);
    std::thread runner([&] { context.run(); });
    for (int i = 0; i < 500 && silent.connections() < 4; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(silent.connections(), 4);
    context.stop();
    runner.join();
  }
  EXPECT_EQ(alive.use_count(), 1);
}

// A lease on an executor's engine keeps that engine's idle connections until the last one goes.
TEST(AsyncPostOnExecutor, IdleConnectionsCloseWithTheLastLeaseOnTheEngine) {
  std::atomic<int> closed{-1};
  WireServer server([&closed](WireServer::Connection& c) {
    if (c.read_request().empty()) return;
    c.send(ok_reply);
    closed = c.wait_for_close(5s) ? 1 : 0;
  });
  asio::io_context context;
  std::optional<ConnectionPoolLease> first(std::in_place, context.get_executor());
  std::optional<ConnectionPoolLease> second(std::in_place, asio::make_strand(context));
  ConnectionPoolLease process_lease;  // of the process's engine: counted apart
  auto tally = std::make_shared<Tally>();
  asio::co_spawn(context,
                 call_in_turn(std::to_string(server.port()), 1, context.get_executor(),
                              std::this_thread::get_id(), tally),
                 asio::detached);
  context.run();
  ASSERT_EQ(tally->ok, 1);
  first.reset();
  context.restart();
  context.run();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(closed, -1) << "closed while a lease was still held";
  second.reset();
  context.restart();
  context.run();
  for (int i = 0; i < 50 && closed == -1; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace orvane::async::test
