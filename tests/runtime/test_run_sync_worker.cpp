#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "interfaces/run_sync.hpp"
#include "mcp/session/transport_errors.hpp"
#include "runtime/transport_worker.hpp"
#include "tests/support/proc_counts.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::json;
using orvane::async::run_sync;
using orvane::graph::CancelledException;
using orvane::graph::CancelToken;
using orvane::mcp::MCPFailure;
using orvane::mcp::MCPTransportError;
using orvane::mcp::detail::TransportWorker;
using Awaitable = asio::awaitable<json, asio::any_io_executor>;
using orvane::mcp::detail::client_shut_down_exception;

const std::string kInnerAbort = "orvane: run cancelled \xE2\x80\x94 run_sync inner abort";

Awaitable value_of(int v) { co_return json(v); }

Awaitable failing() {
  throw std::runtime_error("boom");
  co_return json();
}

// Waits `delay` on the current executor; records whether the wait was aborted.
Awaitable sleeper(std::chrono::milliseconds delay, std::atomic<bool>* aborted) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  try {
    co_await timer.async_wait(asio::use_awaitable_t<asio::any_io_executor>());
  } catch (const std::system_error&) {
    if (aborted) *aborted = true;
    throw;
  }
  co_return json("slept");
}

void cancel_later(const std::shared_ptr<CancelToken>& token, std::chrono::milliseconds after) {
  std::thread([token, after] {
    std::this_thread::sleep_for(after);
    token->cancel();
  }).detach();
}

TEST(RunSync, ReturnsValuesAndRethrowsFailuresWithoutToken) {
  EXPECT_EQ(run_sync<json>(value_of(7)), json(7));
  EXPECT_THROW(run_sync<json>(failing()), std::runtime_error);
  auto token = std::make_shared<CancelToken>();
  EXPECT_EQ(run_sync<json>(value_of(8), token.get()), json(8));
  try {
    run_sync<json>(failing(), token.get());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom") << "not cancelled: the failure passes unchanged";
  }
}

TEST(RunSync, CancelledTokenAtEntryStartsNothing) {
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  bool started = false;
  auto op = [&]() -> Awaitable {
    started = true;
    co_return json();
  };
  try {
    run_sync<json>(op(), token.get());
    FAIL();
  } catch (const CancelledException& e) {
    EXPECT_STREQ(e.what(), "orvane: run cancelled \xE2\x80\x94 run_sync entry");
  }
  EXPECT_FALSE(started);
}

TEST(RunSync, CancellationAbortsWorkSubmittedToTheWorker) {
  TransportWorker worker(client_shut_down_exception);
  auto token = std::make_shared<CancelToken>();
  std::atomic<bool> aborted{false};
  cancel_later(token, 50ms);
  const auto start = std::chrono::steady_clock::now();
  try {
    run_sync<json>(worker.submit(sleeper(30s, &aborted)), token.get());
    FAIL();
  } catch (const CancelledException& e) {
    EXPECT_EQ(e.what(), kInnerAbort);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(aborted.load()) << "the worker's coroutine must really be aborted";
}

TEST(RunSync, ValueWinsWhenTokenIsCancelledAfterSuccess) {
  auto token = std::make_shared<CancelToken>();
  auto op = [&]() -> Awaitable {
    token->cancel();
    co_return json("done");
  };
  EXPECT_EQ(run_sync<json>(op(), token.get()), json("done"));
}

TEST(RunSync, TwoCallsUnderOneTokenAreBothCancelled) {
  auto token = std::make_shared<CancelToken>();
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 2; ++i) {
    results.push_back(std::async(std::launch::async, [token] {
      try {
        run_sync<json>(sleeper(30s, nullptr), token.get());
        return std::string("returned");
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    }));
  }
  std::this_thread::sleep_for(50ms);
  token->cancel();
  for (auto& result : results) {
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), kInnerAbort);
  }
}

TEST(TransportWorker, RunsWorkOnItsOwnThread) {
  TransportWorker worker(client_shut_down_exception);
  auto op = [&]() -> Awaitable { co_return json(worker.on_worker_thread()); };
  EXPECT_EQ(run_sync<json>(worker.submit(op())), json(true));
  EXPECT_FALSE(worker.on_worker_thread());
}

TEST(TransportWorker, SubmitAfterShutdownFailsClosedWithoutAThread) {
  const auto threads = orvane::test::thread_count();
  TransportWorker worker(client_shut_down_exception);
  int pre_stops = 0;
  worker.shutdown([&] { ++pre_stops; });
  EXPECT_EQ(pre_stops, 1) << "no thread yet: pre_stop runs inline";
  try {
    run_sync<json>(worker.submit(value_of(1)));
    FAIL();
  } catch (const MCPTransportError& e) {
    EXPECT_EQ(e.failure(), MCPFailure::Closed);
    EXPECT_STREQ(e.what(), "MCP client has been shut down");
  }
  EXPECT_EQ(orvane::test::thread_count(), threads);
}

TEST(TransportWorker, ConcurrentShutdownRunsPreStopOnceOnTheWorker) {
  TransportWorker worker(client_shut_down_exception);
  EXPECT_EQ(run_sync<json>(worker.submit(value_of(1))), json(1));
  std::atomic<int> pre_stops{0};
  std::atomic<bool> on_worker{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      worker.shutdown([&] {
        ++pre_stops;
        on_worker = worker.on_worker_thread();
      });
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(pre_stops.load(), 1);
  EXPECT_TRUE(on_worker.load());
  EXPECT_TRUE(worker.stopped());
}

TEST(TransportWorker, ShutdownFromItsOwnThreadRunsPreStopInline) {
  TransportWorker worker(client_shut_down_exception);
  auto op = [&]() -> Awaitable {
    bool ran = false;
    worker.shutdown([&] { ran = true; });
    co_return json(ran);
  };
  EXPECT_EQ(run_sync<json>(worker.submit(op())), json(true));
  worker.shutdown([] {});  // joins the thread that has run out of work
}

TEST(TransportWorker, DestroyedFromItsOwnThreadDoesNotCrashOrLeak) {
  const auto threads = orvane::test::thread_count();
  auto worker = std::make_unique<TransportWorker>(client_shut_down_exception);
  {
    std::lock_guard lock(worker->mutex());
    worker->start_locked();
  }
  std::promise<void> posted;
  std::promise<void> destroyed;
  asio::post(worker->get_executor(), [&] {
    // post() may still be waking the loop; the context must outlive that.
    posted.get_future().wait();
    worker.reset();
    destroyed.set_value();
  });
  posted.set_value();
  ASSERT_EQ(destroyed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(orvane::test::eventually([&] { return orvane::test::thread_count() == threads; }));
}

}  // namespace

namespace {

// The io_context that the current coroutine runs on.
asio::awaitable<const asio::io_context*, asio::any_io_executor> current_context() {
  auto executor = co_await asio::this_coro::executor;
  if (auto* plain = executor.target<asio::io_context::executor_type>()) co_return &plain->context();
  using Strand = asio::strand<asio::io_context::executor_type>;
  co_return &executor.target<Strand>()->get_inner_executor().context();
}

asio::awaitable<json, asio::any_io_executor> nested_call() {
  const asio::io_context* outer = co_await current_context();
  // Blocking inside a coroutine that run_sync drives on this same thread.
  const asio::io_context* inner = run_sync(current_context());
  co_return json{{"distinct", outer != inner}, {"value", run_sync<json>(value_of(5))}};
}

TEST(RunSync, ReusesTheThreadsContextAndNestsOnAFreshOne) {
  const asio::io_context* first = run_sync(current_context());
  EXPECT_EQ(run_sync(current_context()), first) << "no context of its own per call";
  auto token = std::make_shared<CancelToken>();
  EXPECT_EQ(run_sync(current_context(), token.get()), first);
  EXPECT_EQ(run_sync<json>(nested_call()), json({{"distinct", true}, {"value", 5}}));
  EXPECT_EQ(run_sync(current_context()), first) << "the nested call left it usable";
  std::thread other([first] { EXPECT_NE(run_sync(current_context()), first); });
  other.join();
}

// What a call leaves behind must not reach the next one: a failure, an
// abandoned timer, a cancellation that arrives after the value.
TEST(RunSync, EachCallLeavesTheContextClean) {
  EXPECT_THROW(run_sync<json>(failing()), std::runtime_error);
  auto token = std::make_shared<CancelToken>();
  EXPECT_THROW(
      {
        cancel_later(token, 20ms);
        run_sync<json>(sleeper(30s, nullptr), token.get());
      },
      CancelledException);
  auto late = std::make_shared<CancelToken>();
  EXPECT_EQ(run_sync<json>(value_of(1), late.get()), json(1));
  late->cancel();  // after the call: its emission must not reach the next one
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_sync<json>(sleeper(5ms, nullptr)), json("slept"));
  EXPECT_EQ(run_sync<json>(value_of(2)), json(2));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

asio::awaitable<void, asio::any_io_executor> set_flag(std::atomic<bool>* flag) {
  *flag = true;
  co_return;
}

TEST(TransportWorker, SubmitCarriesAnyResultType) {
  TransportWorker worker(client_shut_down_exception);
  std::atomic<bool> ran{false};
  auto work = [&]() -> asio::awaitable<bool, asio::any_io_executor> {
    co_await worker.submit(set_flag(&ran));
    co_return co_await worker.submit(
        []() -> asio::awaitable<bool, asio::any_io_executor> { co_return true; }());
  };
  EXPECT_TRUE(run_sync(work()));
  EXPECT_TRUE(ran.load());
  worker.shutdown([] {});
  EXPECT_THROW(run_sync(work()), MCPTransportError);
}

}  // namespace
