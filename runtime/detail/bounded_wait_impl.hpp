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

#include "runtime/detail/bounded_call.hpp"

namespace orvane::mcp::detail {
namespace race {

// Passes cancellation of the awaiting coroutine on to the operation while the
// race runs; detached again however the race ends.
class OuterForward {
 public:
  OuterForward(asio::cancellation_slot slot, bounded::BoundedCall* call) : slot_(slot) {
    if (!slot_.is_connected()) return;
    slot_.assign([call](asio::cancellation_type type) { call->cancel_work(type); });
  }
  OuterForward(const OuterForward&) = delete;
  OuterForward& operator=(const OuterForward&) = delete;
  ~OuterForward() {
    if (slot_.is_connected()) slot_.clear();
  }

 private:
  asio::cancellation_slot slot_;
};

}  // namespace race

template <class T>
asio::awaitable<T, asio::any_io_executor> race_bounds(asio::awaitable<T, asio::any_io_executor> op,
                                                      Bounds bounds, BoundsError bound_error) {
  if (bounds.reached()) std::rethrow_exception(bound_error(bounds));

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto call = std::make_shared<bounded::BoundedCall>(std::move(bounds));
  // Spawned below on this executor, where every emit on its signal happens.
  call->started = true;
  // One timer for the deadline, none without one; it is disarmed by
  // destruction when the race ends, and its handler only holds the call.
  std::optional<asio::steady_timer> timer;
  if (call->bounds.deadline != std::chrono::steady_clock::time_point::max()) {
    timer.emplace(executor, call->bounds.deadline);
    timer->async_wait([call](const std::error_code& error) {
      if (!error) call->reach();
    });
  }
  call->subscribe(executor, call);
  struct Unsubscribe {
    bounded::BoundedCall* call;
    ~Unsubscribe() { call->unsubscribe(); }
  } unsubscribe{call.get()};
  const asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
  race::OuterForward forward(outer.slot(), call.get());

  // The completion carries the operation's exception, and its value unless
  // T is void; nothing is thrown before the bounds are looked at.
  auto completion = co_await asio::co_spawn(
      executor, bounded::run_as_call<T>(std::move(op), call, nullptr),
      asio::bind_cancellation_slot(
          call->signal.slot(),
          asio::experimental::as_tuple(asio::use_awaitable_t<asio::any_io_executor>())));
  call->signal.slot().clear();
  if (call->reached) std::rethrow_exception(bound_error(call->bounds));
  if (std::exception_ptr& error = std::get<0>(completion)) std::rethrow_exception(error);
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return std::move(std::get<1>(completion));
  }
}

}  // namespace orvane::mcp::detail
