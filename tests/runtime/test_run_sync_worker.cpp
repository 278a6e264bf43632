/*
 * Tests run_sync, which drives a coroutine to its end on the calling thread, and TransportWorker,
 * which runs submitted coroutines on a thread of its own. Most worker tests combine them: submit()
 * wraps the work in an awaitable, run_sync blocks on it, and the value or exception comes back to
 * the test. Cancellation can come from the token given to run_sync or from the Bounds given to
 * submit(), and the failure text shows which one decided. Long waits of 30 s stand against much
 * shorter time limits, so work that is not aborted makes a test fail.
 */
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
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

// The text for a run cancelled after it has started; a token cancelled beforehand gives one ending
// in "run_sync entry" instead.
const std::string kInnerAbort = "orvane: run cancelled \xE2\x80\x94 run_sync inner abort";

Awaitable value_of(int v) { co_return json(v); }

Awaitable failing() {
  throw std::runtime_error("boom");
  // Never reached, but it makes this function a coroutine. Without it the throw would happen at
  // the call itself, before run_sync or submit() had anything to run.
  co_return json();
}

// Waits `delay` on the current executor; records whether the wait was aborted.
Awaitable sleeper(std::chrono::milliseconds delay, std::atomic<bool>* aborted) {
  // The timer belongs to whichever executor drives the coroutine: the caller's context under
  // run_sync alone, the worker's under submit().
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  try {
    co_await timer.async_wait(asio::use_awaitable_t<asio::any_io_executor>());
  } catch (const std::system_error&) {
    // The flag is atomic because the worker's thread may set it while the test's thread owns it.
    // Callers that don't need it pass null.
    if (aborted) *aborted = true;
    throw;
  }
  co_return json("slept");
}

// The thread is detached and may outlast the test body, so it holds its own reference to the
// token.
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
  // A token that is never cancelled must change neither the value nor, below, the exception.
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
  // An asio awaitable starts suspended, so op() alone does not run the body; started would turn
  // true only if run_sync resumed it. The lambda must outlive the coroutine, which reaches its
  // captures through it.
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
    // The token is watched on the calling thread while the sleeper waits on the worker's, so the
    // cancellation has to cross threads to end the 30 s wait.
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
    // No suspension lies between the cancel and co_return, so the work completes with a value
    // although the token is already cancelled.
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
  // Gives both threads time to get inside run_sync. A call that began after the cancel would
  // report the entry text rather than kInnerAbort.
  std::this_thread::sleep_for(50ms);
  token->cancel();
  for (auto& result : results) {
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), kInnerAbort);
  }
}

TEST(TransportWorker, RunsWorkOnItsOwnThread) {
  TransportWorker worker(client_shut_down_exception);
  // The same question is asked from both sides: inside submitted work it must be true, on the
  // test's thread false.
  auto op = [&]() -> Awaitable { co_return json(worker.on_worker_thread()); };
  EXPECT_EQ(run_sync<json>(worker.submit(op())), json(true));
  EXPECT_FALSE(worker.on_worker_thread());
}

TEST(TransportWorker, SubmitAfterShutdownFailsClosedWithoutAThread) {
  // Counted before the worker exists, so a thread started by the constructor, shutdown() or the
  // refused submit() would show in the final comparison.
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
  // Makes sure the worker's thread is running. With no thread, pre_stop would run inline on a
  // caller and on_worker would stay false.
  EXPECT_EQ(run_sync<json>(worker.submit(value_of(1))), json(1));
  std::atomic<int> pre_stops{0};
  std::atomic<bool> on_worker{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      // Four callers race with a pre_stop each, and only one of the four may run. The counters are
      // read after the joins, when no caller can still change them.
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
    // The worker cannot join itself here, so pre_stop has to have run by the time shutdown()
    // returns; ran is a plain bool because a single thread touches it.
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
    // start_locked() is called with the worker's mutex held. It brings the thread up without
    // submitting any work.
    std::lock_guard lock(worker->mutex());
    worker->start_locked();
  }
  std::promise<void> posted;
  std::promise<void> destroyed;
  asio::post(worker->get_executor(), [&] {
    // post() may still be waking the loop; the context must outlive that.
    posted.get_future().wait();
    // Destroys the worker from a handler running on its own thread, where joining that thread is
    // impossible.
    worker.reset();
    destroyed.set_value();
  });
  posted.set_value();
  ASSERT_EQ(destroyed.get_future().wait_for(5s), std::future_status::ready);
  // The thread is still finishing its handler when destroyed is set, so the count is polled rather
  // than compared once.
  EXPECT_TRUE(orvane::test::eventually([&] { return orvane::test::thread_count() == threads; }));
}

}  // namespace

namespace {

// The io_context that the current coroutine runs on.
asio::awaitable<const asio::io_context*, asio::any_io_executor> current_context() {
  auto executor = co_await asio::this_coro::executor;
  // target() gives null unless the executor holds exactly the type asked for. The two shapes
  // handled are a bare io_context executor and a strand around one, so this must be run on one of
  // those.
  if (auto* plain = executor.target<asio::io_context::executor_type>()) co_return &plain->context();
  using Strand = asio::strand<asio::io_context::executor_type>;
  co_return &executor.target<Strand>()->get_inner_executor().context();
}

asio::awaitable<json, asio::any_io_executor> nested_call() {
  const asio::io_context* outer = co_await current_context();
  // Blocking inside a coroutine that run_sync drives on this same thread.
  const asio::io_context* inner = run_sync(current_context());
  // The outer context is busy running this very coroutine, so the nested calls need another one;
  // the two addresses must differ.
  co_return json{{"distinct", outer != inner}, {"value", run_sync<json>(value_of(5))}};
}

TEST(RunSync, ReusesTheThreadsContextAndNestsOnAFreshOne) {
  const asio::io_context* first = run_sync(current_context());
  EXPECT_EQ(run_sync(current_context()), first) << "no context of its own per call";
  auto token = std::make_shared<CancelToken>();
  EXPECT_EQ(run_sync(current_context(), token.get()), first);
  EXPECT_EQ(run_sync<json>(nested_call()), json({{"distinct", true}, {"value", 5}}));
  EXPECT_EQ(run_sync(current_context()), first) << "the nested call left it usable";
  // The first thread's context is still alive while this thread runs, so its address cannot be
  // reused and a different pointer does mean a different context.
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
  // A cancellation left over from the late token would abort this 5 ms wait, and leftover work
  // from the abandoned 30 s timer could hold the call past the limit below.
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
  // This coroutine runs on the caller's context and hops to the worker for each submit(), once for
  // a void result and once for a bool.
  auto work = [&]() -> asio::awaitable<bool, asio::any_io_executor> {
    co_await worker.submit(set_flag(&ran));
    co_return co_await worker.submit(
        []() -> asio::awaitable<bool, asio::any_io_executor> { co_return true; }());
  };
  EXPECT_TRUE(run_sync(work()));
  EXPECT_TRUE(ran.load());
  worker.shutdown([] {});
  // work() builds a new coroutine, and its first submit() meets the worker already shut down; the
  // exception passes through the outer coroutine to the caller.
  EXPECT_THROW(run_sync(work()), MCPTransportError);
}

// Waits `delay` whatever cancellation comes, as a frame being written does.
Awaitable finishes_regardless(std::chrono::milliseconds delay) {
  // The filter maps every cancellation to none, so the timer wait below never hears of it and runs
  // its full time.
  co_await asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type) { return asio::cancellation_type::none; });
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable_t<asio::any_io_executor>());
  co_return json("whole");
}

// Turns either ending into one string, so that a table can compare them: json(1) gives "1", a
// failure gives its what().
std::string outcome_of(const std::function<json()>& call) {
  try {
    return call().dump();
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(TransportWorker, BoundedSubmitEndsAtTheFirstBound) {
  enum class Work { Pending, Quick, Failing, Uncancellable };
  struct Case {
    const char* name;
    Work work;
    // Because zero stands for no deadline, the case for a past deadline uses -1ms.
    std::chrono::milliseconds deadline;  // from the submission; zero means none
    std::chrono::milliseconds cancel_caller, cancel_lifetime;  // zero means never
    std::string outcome;
    std::chrono::milliseconds at_least;
    // Only the Pending work is handed the flag, so the other kinds leave it false whatever happens
    // to them.
    bool aborted;  // the work itself saw the cancellation
  };
  const auto never = 0ms;
  const std::vector<Case> cases = {
      {"deadline", Work::Pending, 40ms, never, never, "MCP RPC deadline elapsed", 40ms, true},
      {"caller token", Work::Pending, 0ms, 40ms, never, "MCP RPC cancelled", 40ms, true},
      {"lifetime token", Work::Pending, 0ms, never, 40ms, "MCP client has been shut down", 40ms,
       true},
      {"token cancelled first", Work::Pending, 10s, 40ms, never, "MCP RPC cancelled", 40ms, true},
      {"work done first", Work::Quick, 10s, never, never, "1", 0ms, false},
      {"work failing first", Work::Failing, 10s, never, never, "boom", 0ms, false},
      {"deadline already past", Work::Pending, -1ms, never, never, "MCP RPC deadline elapsed", 0ms,
       true},
      // The bound decides, but only once the work that takes no cancellation is whole.
      {"work that must finish", Work::Uncancellable, 20ms, never, never, "MCP RPC deadline elapsed",
       80ms, false},
  };
  TransportWorker worker(client_shut_down_exception);
  for (const Case& c : cases) {
    auto caller = std::make_shared<CancelToken>();
    auto lifetime = std::make_shared<CancelToken>();
    std::atomic<bool> aborted{false};
    // Taken before the cancelling threads start, so a 40 ms cancellation cannot seem to arrive
    // early when checked against at_least.
    const auto start = std::chrono::steady_clock::now();
    if (c.cancel_caller != never) cancel_later(caller, c.cancel_caller);
    if (c.cancel_lifetime != never) cancel_later(lifetime, c.cancel_lifetime);
    // Choosing the work does not run it; even failing() only throws once the worker resumes it.
    Awaitable work = c.work == Work::Pending   ? sleeper(30s, &aborted)
                     : c.work == Work::Quick   ? value_of(1)
                     : c.work == Work::Failing ? failing()
                                               : finishes_regardless(80ms);
    // Both tokens are passed in every case, and one that is never cancelled simply has no effect.
    // With 20 ms against work of 80 ms that takes no cancellation, the result is the deadline's
    // failure, but not before 80 ms.
    orvane::mcp::detail::Bounds bounds{
        c.deadline == 0ms ? std::chrono::steady_clock::time_point::max() : start + c.deadline,
        caller, lifetime};
    const std::string outcome = outcome_of([&] {
      // run_sync gets no token here, so whatever ends the work early has to come through the
      // bounds.
      return run_sync<json>(
          worker.submit(std::move(work), std::move(bounds), orvane::mcp::detail::bounds_failure));
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, 5s) << c.name;
    EXPECT_EQ(aborted.load(), c.aborted) << c.name;
  }
}

TEST(TransportWorker, BoundedSubmitPassesTheCallersCancellationOn) {
  TransportWorker worker(client_shut_down_exception);
  auto token = std::make_shared<CancelToken>();
  std::atomic<bool> aborted{false};
  cancel_later(token, 40ms);
  // The reverse of the table above: the bounds carry no token and a distant deadline, so only the
  // token given to run_sync can end the call, and its text must win.
  orvane::mcp::detail::Bounds bounds{std::chrono::steady_clock::now() + 30s, nullptr, nullptr};
  const std::string outcome = outcome_of([&] {
    return run_sync<json>(worker.submit(sleeper(30s, &aborted), std::move(bounds),
                                        orvane::mcp::detail::bounds_failure),
                          token.get());
  });
  EXPECT_EQ(outcome, kInnerAbort);
  EXPECT_TRUE(aborted.load());
}

TEST(TransportWorker, ManyBoundedCallsEachEndAtTheirOwnDeadline) {
  TransportWorker worker(client_shut_down_exception);
  constexpr int threads = 4, calls_per_thread = 8;
  std::vector<std::future<std::string>> results;
  for (int t = 0; t < threads; ++t) {
    // The lambdas use the worker by reference. The futures are declared after it and std::async
    // futures wait in their destructor, so the threads end before the worker does, even if an
    // assertion returns early.
    results.push_back(std::async(std::launch::async, [&worker, t] {
      std::string problems;
      for (int i = 0; i < calls_per_thread; ++i) {
        // Deadlines both earlier and later than those of the calls in flight.
        const auto bound = std::chrono::milliseconds(5 + ((t * 7 + i * 13) % 40));
        // Bounds fall between 5 and 44 ms: t = 0 gives 18 ms for i = 1 but 17 ms for i = 4, and t
        // = 3 gives 39 ms for i = 1.
        const auto start = std::chrono::steady_clock::now();
        orvane::mcp::detail::Bounds bounds{start + bound, nullptr, nullptr};
        // Calls 0, 3 and 6 of each thread finish at once and leave their deadline unused; the
        // other five can end only through their deadline.
        Awaitable work = i % 3 == 0 ? value_of(i) : sleeper(30s, nullptr);
        const std::string outcome = outcome_of([&] {
          return run_sync<json>(worker.submit(std::move(work), std::move(bounds),
                                              orvane::mcp::detail::bounds_failure));
        });
        const auto took = std::chrono::steady_clock::now() - start;
        const std::string expected = i % 3 == 0 ? json(i).dump() : "MCP RPC deadline elapsed";
        if (outcome != expected) problems += outcome + "; ";
        // Only the waiting calls are timed: not before their own bound, and at most 2 s after it,
        // which shows that no call waits for another's later deadline.
        if (i % 3 != 0 && (took < bound || took > bound + 2s)) problems += "took wrong time; ";
      }
      return problems;
    }));
  }
  for (auto& result : results) {
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    // Each thread collects its mismatches as text, so an empty string means that all eight calls
    // went as expected.
    EXPECT_EQ(result.get(), "");
  }
}

TEST(TransportWorker, ADeadlineLeftArmedDoesNotHoldTheShutdown) {
  TransportWorker worker(client_shut_down_exception);
  // The work returns at once, so this deadline is still nearly 30 s away when the shutdown begins.
  // Waiting for it would break the 5 s limit.
  orvane::mcp::detail::Bounds bounds{std::chrono::steady_clock::now() + 30s, nullptr, nullptr};
  EXPECT_EQ(run_sync<json>(
                worker.submit(value_of(3), std::move(bounds), orvane::mcp::detail::bounds_failure)),
            json(3));
  const auto start = std::chrono::steady_clock::now();
  worker.shutdown([] {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Its deadline is far off as well, so the text expected below can come only from the shutdown
  // and not from an elapsed bound.
  orvane::mcp::detail::Bounds later{std::chrono::steady_clock::now() + 30s, nullptr, nullptr};
  EXPECT_EQ(outcome_of([&] {
              return run_sync<json>(worker.submit(value_of(4), std::move(later),
                                                  orvane::mcp::detail::bounds_failure));
            }),
            "MCP client has been shut down");
}

}  // namespace
