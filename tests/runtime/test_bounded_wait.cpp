/*
 * Checks that an operation raced against a deadline and two cancel tokens ends with the right
 * outcome, in time, and leaves nothing queued. race_outcome turns the value, failure or reached
 * bound into a Race variant, so tests can compare an index instead of catching exceptions. The
 * table test goes through run_watched, which owns a context, times the run and then polls for
 * leftovers. The other two tests spawn their own coroutines, because one needs a cancellation slot
 * and the other runs two races in a row.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "interfaces/json.hpp"
#include "runtime/bounded_wait.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::json;
using orvane::graph::CancelToken;
using orvane::mcp::detail::Bounds;
using orvane::mcp::detail::race_bounds;
using Clock = std::chrono::steady_clock;
using Op = asio::awaitable<json, asio::any_io_executor>;
using Token = std::shared_ptr<CancelToken>;

// If the wait is cancelled, use_awaitable turns the error code into a thrown std::system_error, so
// nothing after the pause runs in the caller.
asio::awaitable<void, asio::any_io_executor> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable_t<asio::any_io_executor>());
}

// An operation that answers after `delay`, or fails with "op failed".
asio::awaitable<json, asio::any_io_executor> operation(std::chrono::milliseconds delay, bool fail) {
  co_await pause(delay);
  if (fail) throw std::runtime_error("op failed");
  co_return json("value");
}

// The race as a value: the operation's answer or exception, or Reached when
// a bound decided it.
struct Answer {
  // race_outcome sets one of the two fields: a value with a null error on success, or an error
  // with an empty value on failure.
  std::optional<json> value;
  std::exception_ptr error;
};
// Serves both as the exception thrown for a reached bound and as the second alternative of Race,
// so index 1 means that a bound decided.
struct Reached {};
using Race = std::variant<Answer, Reached>;

// Handed to race_bounds to make the exception for a reached bound. It ignores the bounds, so the
// tests can't tell a deadline from a token by the outcome.
std::exception_ptr reached_error(const Bounds&) { return std::make_exception_ptr(Reached{}); }

asio::awaitable<Race, asio::any_io_executor> race_outcome(Op op, Bounds bounds) {
  try {
    json value = co_await race_bounds<json>(std::move(op), std::move(bounds), reached_error);
    co_return Race(std::in_place_index<0>, Answer{std::move(value), nullptr});
  } catch (const Reached&) {
    // This handler has to come before the catch-all, which would otherwise store a reached bound
    // as an Answer with index 0.
    co_return Race(std::in_place_index<1>);
  } catch (...) {
    // An abort that comes from outside the race also lands here and counts as the operation's own
    // failure.
    co_return Race(std::in_place_index<0>, Answer{std::nullopt, std::current_exception()});
  }
}

// Call it only for an Answer that holds an error, since std::rethrow_exception needs a non-null
// pointer.
std::string error_text(const Race& race) {
  try {
    std::rethrow_exception(std::get<0>(race).error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The race with the bounds watched directly, on a context of the test's own
// so that what it leaves queued can be counted afterwards.
struct WatchedRace {
  Race outcome;
  Clock::duration took{};
  std::size_t left_queued = 0;  // handlers run by a poll after the race
};

WatchedRace run_watched(Op op, Bounds bounds, const Token& cancel_after_race = nullptr) {
  asio::io_context context;
  std::optional<Race> outcome;
  std::exception_ptr thrown;
  const auto start = Clock::now();
  // The lambdas capture this function's locals by reference, which holds because run() below
  // returns only when the coroutine has finished.
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void, asio::any_io_executor> {
        Bounds copy = bounds;  // a named value: see the note on g++ 12 in the transports
        outcome = co_await race_outcome(std::move(op), std::move(copy));
      },
      [&](std::exception_ptr e) { thrown = std::move(e); });
  context.run();
  if (thrown) std::rethrow_exception(thrown);
  // With no exception thrown, outcome is set, because assigning it is the coroutine's last step.
  WatchedRace watched{std::move(*outcome), Clock::now() - start};
  // Drops this function's references to the tokens, then cancels one late. A subscription that
  // outlived the race would answer by queueing a handler, which the poll below counts.
  bounds = Bounds{};
  if (cancel_after_race) cancel_after_race->cancel();
  // run() left the context stopped when it ran out of work. Without the restart, poll() would
  // return 0 whatever was queued.
  context.restart();
  watched.left_queued = context.poll();
  return watched;
}

// As a coroutine it does not run its body when called, only when awaited. The counter therefore
// stays at 0 if the race ends before it starts the operation.
Op counted(std::chrono::milliseconds delay, bool fail, int* started) {
  ++*started;
  co_return co_await operation(delay, fail);
}

TEST(BoundsRace, OutcomesAndWhatEndsTheWait) {
  struct Case {
    const char* name;
    std::chrono::milliseconds op_delay;
    bool op_fails;
    Clock::duration deadline;  // from now; max for none
    int cancel;                // 0 none, 1 caller token, 2 lifetime token (30 ms in)
    std::size_t index;
    int started;  // whether the operation ran at all
  };
  // Adding this maximum to now() would overflow, so the loop maps it to time_point::max() instead
  // of computing a sum.
  const auto none = Clock::duration::max();
  const std::vector<Case> cases = {
      {"answer first", 0ms, false, 5s, 0, 0, 1},
      {"quick failure is the operation's outcome", 0ms, true, 5s, 0, 0, 1},
      {"no bounds at all", 0ms, false, none, 0, 0, 1},
      {"deadline passed before the start", 0ms, false, -1ms, 0, 1, 0},
      {"deadline cancels a slow operation", 30s, false, 30ms, 0, 1, 1},
      {"caller token, no deadline", 30s, false, none, 1, 1, 1},
      {"lifetime token, no deadline", 30s, false, none, 2, 1, 1},
  };
  for (const auto& c : cases) {
    Token caller = std::make_shared<CancelToken>();
    Token lifetime = std::make_shared<CancelToken>();
    // Starts before the race, so the cancel arrives about 30 ms in, while the 30 s operation is
    // still waiting. The join after the race keeps the tokens and the case alive for this thread.
    std::thread canceller([&] {
      if (c.cancel == 0) return;
      std::this_thread::sleep_for(30ms);
      (c.cancel == 1 ? caller : lifetime)->cancel();
    });
    int started = 0;
    const auto deadline = c.deadline == none ? Clock::time_point::max() : Clock::now() + c.deadline;
    // The caller token is also cancelled after each race. In the lifetime case this is its first
    // cancel, so a forgotten subscription to the token that did not fire would show up too.
    WatchedRace race = run_watched(counted(c.op_delay, c.op_fails, &started),
                                   Bounds{deadline, caller, lifetime}, caller);
    canceller.join();
    EXPECT_EQ(race.outcome.index(), c.index) << c.name;
    EXPECT_EQ(started, c.started) << c.name;
    EXPECT_LT(race.took, 5s) << c.name;
    EXPECT_EQ(race.left_queued, 0u) << c.name << ": subscriptions end with the race";
    if (c.index == 0 && c.op_fails) {
      EXPECT_EQ(error_text(race.outcome), "op failed") << c.name;
    } else if (c.index == 0) {
      EXPECT_EQ(*std::get<0>(race.outcome).value, json("value")) << c.name;
    }
  }
}

// Cancelling the coroutine that awaits the race reaches the operation.
TEST(BoundsRace, CancellingTheAwaiterCancelsTheOperation) {
  asio::io_context context;
  asio::cancellation_signal signal;
  std::optional<Race> outcome;
  std::exception_ptr thrown;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void, asio::any_io_executor> {
        // No tokens and a deadline 30 s away, so only the signal emitted after 20 ms can end this
        // race early.
        Bounds bounds{Clock::now() + 30s, nullptr, nullptr};
        outcome = co_await race_outcome(operation(30s, false), std::move(bounds));
      },
      asio::bind_cancellation_slot(signal.slot(),
                                   [&](std::exception_ptr e) { thrown = std::move(e); }));
  asio::steady_timer later(context, 20ms);
  // The timer's handler emits on the thread that runs the context, so the signal is not touched
  // while the coroutine is running.
  later.async_wait([&](std::error_code) { signal.emit(asio::cancellation_type::terminal); });
  const auto start = Clock::now();
  context.run();
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(outcome->index(), 0u) << "no bound was reached: the operation's own outcome";
  EXPECT_TRUE(std::get<0>(*outcome).error) << "the operation was aborted";
}

// A race that a bound ended leaves the awaiting coroutine as it was: the
// next wait in the same coroutine runs to its end and is not taken for
// cancelled, with or without a cancellation slot of its own.
TEST(BoundsRace, ReachedBoundLeavesTheAwaiterUncancelled) {
  for (const bool slotted : {false, true}) {
    SCOPED_TRACE(slotted ? "awaiter with a slot" : "awaiter without a slot");
    asio::io_context context;
    asio::cancellation_signal signal;
    std::optional<Race> first;
    bool state_clean = false;
    std::optional<Race> second;
    std::exception_ptr thrown;
    auto body = [&]() -> asio::awaitable<void, asio::any_io_executor> {
      Bounds early{Clock::now() + 20ms, nullptr, nullptr};
      // The deadline at 20 ms beats the 5 s operation, giving index 1. In the second race the 20
      // ms operation beats the 30 s deadline, giving index 0.
      first = co_await race_outcome(operation(5s, false), std::move(early));
      // If ending the first race had marked this coroutine as cancelled, the state would not be
      // none and, by asio's default, the next co_await would throw.
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      state_clean = state.cancelled() == asio::cancellation_type::none;
      Bounds later{Clock::now() + 30s, nullptr, nullptr};
      second = co_await race_outcome(operation(20ms, false), std::move(later));
    };
    const auto done = [&](std::exception_ptr e) { thrown = std::move(e); };
    if (slotted) {
      asio::co_spawn(context, body, asio::bind_cancellation_slot(signal.slot(), done));
    } else {
      asio::co_spawn(context, body, done);
    }
    context.run();
    ASSERT_FALSE(thrown);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->index(), 1u) << "the deadline ended the first race";
    EXPECT_TRUE(state_clean);
    ASSERT_EQ(second->index(), 0u);
    EXPECT_FALSE(std::get<0>(*second).error) << error_text(*second);
  }
}

}  // namespace
