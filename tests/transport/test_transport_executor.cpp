// An engine on a caller's executor: no thread of its own, every callback where that executor
// runs, requests from other threads posted there, and a stop with the executor's context.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/proc_counts.hpp"
#include "tests/transport/fetch.hpp"
#include "tests/transport/wire_server.hpp"
#include "transport/transport.hpp"

namespace vesk::transport::test {
namespace {

using namespace std::chrono_literals;

const std::string ok_reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

int thread_count() { return static_cast<int>(orvane::test::thread_count()); }

TransportOptions on(const asio::any_io_executor& executor) {
  TransportOptions options;
  options.executor = executor;
  return options;
}

// Requests chained from their callbacks on a context that only the test thread runs: every
// callback runs on this thread, the engine starts no thread, the connection is reused, and run()
// returns once the last request is done although each had a deadline seconds away.
TEST(TransportOnExecutor, RunsWhereTheExecutorRunsWithNoThreadOfItsOwn) {
  WireServer server(WireServer::keep_alive(ok_reply));
  asio::io_context context;
  const int threads_before = thread_count();
  Transport transport(on(context.get_executor()));
  EXPECT_EQ(transport.io_threads(), 0u);

  const auto test_thread = std::this_thread::get_id();
  struct Chain {
    int left = 5;
    int completed = 0;
    int elsewhere = 0;
    int reused = 0;
    std::vector<Operation> operations;
  };
  auto chain = std::make_shared<Chain>();
  std::function<void()> next = [&] {
    Callbacks callbacks;
    callbacks.on_data = [&, chain](std::string_view) {
      if (std::this_thread::get_id() != test_thread || on_io_thread()) ++chain->elsewhere;
      return true;
    };
    callbacks.on_complete = [&, chain](const Outcome& outcome) {
      if (std::this_thread::get_id() != test_thread || on_io_thread()) ++chain->elsewhere;
      if (outcome.status == Status::Ok) ++chain->completed;
      if (outcome.reused_connection) ++chain->reused;
      if (--chain->left > 0) next();
    };
    chain->operations.push_back(transport.start(bounded(get(server.url()), 20s), callbacks));
  };
  asio::post(context, next);
  const auto started = std::chrono::steady_clock::now();
  context.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "run() waited for a timer";
  EXPECT_EQ(chain->completed, 5);
  EXPECT_EQ(chain->elsewhere, 0);
  EXPECT_EQ(chain->reused, 4);
  EXPECT_EQ(server.connections(), 1);
  // The server's handler of the one connection is the only thread added.
  EXPECT_EQ(thread_count(), threads_before + server.connections());

  // Waiting on the thread that runs the context could never end.
  WireServer silent(WireServer::silent());
  Operation pending = transport.start(bounded(get(silent.url()), 2s), {});
  Outcome inside;
  asio::post(context, [&] {
    inside = pending.join();
    pending.cancel();
  });
  context.restart();
  context.run();
  EXPECT_EQ(inside.failure, FailureKind::Usage);
  EXPECT_EQ(inside.message, "join() called where the engine's executor runs");
  EXPECT_EQ(pending.join().status, Status::Cancelled);
}

// Requests started on other threads are posted to the executor; their callbacks run there.
TEST(TransportOnExecutor, RequestsFromOtherThreadsRunOnTheExecutor) {
  WireServer server(WireServer::keep_alive(ok_reply));
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::promise<std::thread::id> runner_id;
  std::thread runner([&] {
    runner_id.set_value(std::this_thread::get_id());
    context.run();
  });
  const auto runner_thread = runner_id.get_future().get();
  {
    Transport transport(on(context.get_executor()));
    std::atomic<int> ok{0}, elsewhere{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          Callbacks callbacks;
          callbacks.on_complete = [&](const Outcome&) {
            if (std::this_thread::get_id() != runner_thread) ++elsewhere;
          };
          if (transport.start(bounded(get(server.url())), callbacks).join().status == Status::Ok)
            ++ok;
        }
      });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(ok, 100);
    EXPECT_EQ(elsewhere, 0);
  }
  guard.reset();
  runner.join();
}

// Destroyed on another thread while requests are in flight, the engine ends each of them with
// "transport shutdown" on the executor; join() waits for that.
TEST(TransportOnExecutor, ShutdownFromAnotherThreadEndsRequestsInFlight) {
  WireServer silent(WireServer::silent());
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  std::vector<Operation> operations;
  auto on_runner = std::make_shared<std::atomic<int>>(0);
  {
    Transport transport(on(context.get_executor()));
    for (int i = 0; i < 8; ++i) {
      Callbacks callbacks;
      callbacks.on_complete = [on_runner, runner = runner.get_id()](const Outcome&) {
        if (std::this_thread::get_id() == runner) ++*on_runner;
      };
      operations.push_back(transport.start(bounded(get(silent.url())), callbacks));
    }
    for (int i = 0; i < 500 && silent.connections() < 8; ++i) std::this_thread::sleep_for(2ms);
  }
  for (auto& operation : operations) {
    const Outcome outcome = operation.join();
    EXPECT_EQ(outcome.status, Status::Cancelled);
    EXPECT_EQ(outcome.message, "transport shutdown");
  }
  EXPECT_EQ(*on_runner, 8);
  guard.reset();
  runner.join();
}

// One engine per context, whichever of its executors names it; the context's shutdown stops it
// and every other engine on it, and what is started afterwards ends at once.
TEST(TransportOnExecutor, EnginesStopWithTheirContext) {
  WireServer silent(WireServer::silent());
  std::shared_ptr<Transport> shared;
  std::unique_ptr<Transport> own;
  std::vector<Operation> operations;
  auto outcomes = std::make_shared<std::vector<std::string>>();
  {
    asio::io_context context, other;
    shared = executor_transport(context.get_executor());
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared, executor_transport(asio::make_strand(context)));
    EXPECT_NE(shared, executor_transport(other.get_executor()));
    EXPECT_EQ(shared->io_threads(), 0u);
    own = std::make_unique<Transport>(on(context.get_executor()));
    for (Transport* engine : {shared.get(), own.get()}) {
      Callbacks callbacks;
      callbacks.on_complete = [outcomes](const Outcome& outcome) {
        outcomes->push_back(outcome.message);
      };
      operations.push_back(engine->start(bounded(get(silent.url())), callbacks));
    }
    for (int i = 0; i < 500 && silent.connections() < 2; ++i) context.run_for(2ms);
    EXPECT_EQ(silent.connections(), 2);
  }
  EXPECT_EQ(*outcomes, (std::vector<std::string>{"transport shutdown", "transport shutdown"}));
  for (auto& operation : operations) EXPECT_EQ(operation.join().status, Status::Cancelled);
  for (Transport* engine : {shared.get(), own.get()}) {
    const Outcome late = engine->start(get(silent.url()), {}).join();
    EXPECT_EQ(late.status, Status::Cancelled);
    EXPECT_EQ(late.message, "transport stopped");
  }
  own.reset();
  shared.reset();
}

}  // namespace
}  // namespace vesk::transport::test
