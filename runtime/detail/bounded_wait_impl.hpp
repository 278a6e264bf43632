#pragma once

// Definitions of the bounded-wait templates; included by runtime/bounded_wait.hpp.

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <stop_token>
#include <tuple>
#include <type_traits>

namespace orvane::mcp::detail {
namespace race {

// Shared with the handlers that wake a race, which may still run after the
// race has returned. Touched only on the race's executor.
struct RaceState {
  asio::cancellation_signal op_signal;
  bool op_done = false;
  bool reached = false;

  // A bound was reached: it decides the race unless the operation already
  // finished.
  void reach() {
    if (op_done || reached) return;
    reached = true;
    op_signal.emit(asio::cancellation_type::terminal);
  }
};

// A token subscription runs on the cancelling thread, so it only hands the
// wake-up over to the race's executor.
template <class Wake>
struct PostWake {
  asio::any_io_executor executor;
  Wake wake;
  void operator()() { asio::post(executor, wake); }
};

template <class Wake>
using Subscription = std::optional<std::stop_callback<PostWake<Wake>>>;

template <class Wake>
void subscribe(Subscription<Wake>& subscription, const std::shared_ptr<graph::CancelToken>& token,
               const asio::any_io_executor& executor, const Wake& wake) {
  if (token) subscription.emplace(token->get_stop_token(), PostWake<Wake>{executor, wake});
}

// Passes cancellation of the awaiting coroutine on to the operation while the
// race runs; detached again however the race ends.
class OuterForward {
 public:
  OuterForward(asio::cancellation_slot slot, RaceState* state) : slot_(slot) {
    if (!slot_.is_connected()) return;
    slot_.assign([state](asio::cancellation_type type) {
      if (!state->op_done) state->op_signal.emit(type);
    });
  }
  OuterForward(const OuterForward&) = delete;
  OuterForward& operator=(const OuterForward&) = delete;
  ~OuterForward() {
    if (slot_.is_connected()) slot_.clear();
  }

 private:
  asio::cancellation_slot slot_;
};

template <class T>
asio::awaitable<T, asio::any_io_executor> run_marked(asio::awaitable<T, asio::any_io_executor> op,
                                                     std::shared_ptr<RaceState> state) {
  // Marked in the operation's own step, so that a bound handled between its
  // end and the race's resumption cannot claim the race.
  struct MarkDone {
    RaceState* state;
    ~MarkDone() { state->op_done = true; }
  } mark{state.get()};
  co_return co_await std::move(op);
}

}  // namespace race

template <class T>
asio::awaitable<T, asio::any_io_executor> race_bounds(asio::awaitable<T, asio::any_io_executor> op,
                                                      Bounds bounds, BoundsError bound_error) {
  if (bounds.reached()) std::rethrow_exception(bound_error(bounds));

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<race::RaceState>();
  // One timer for the deadline, none without one; it is disarmed by
  // destruction when the race ends, and its handler only holds the state.
  std::optional<asio::steady_timer> timer;
  if (bounds.deadline != std::chrono::steady_clock::time_point::max()) {
    timer.emplace(executor, bounds.deadline);
    timer->async_wait([state](const std::error_code& error) {
      if (!error) state->reach();
    });
  }
  auto wake = [state] { state->reach(); };
  race::Subscription<decltype(wake)> on_caller, on_lifetime;
  race::subscribe(on_caller, bounds.caller_token, executor, wake);
  race::subscribe(on_lifetime, bounds.lifetime_token, executor, wake);
  const asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
  race::OuterForward forward(outer.slot(), state.get());

  // The completion carries the operation's exception, and its value unless
  // T is void; nothing is thrown before the bounds are looked at.
  auto completion = co_await asio::co_spawn(
      executor, race::run_marked<T>(std::move(op), state),
      asio::bind_cancellation_slot(
          state->op_signal.slot(),
          asio::experimental::as_tuple(asio::use_awaitable_t<asio::any_io_executor>())));
  state->op_signal.slot().clear();
  if (state->reached) std::rethrow_exception(bound_error(bounds));
  if (std::exception_ptr& error = std::get<0>(completion)) std::rethrow_exception(error);
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return std::move(std::get<1>(completion));
  }
}

}  // namespace orvane::mcp::detail
