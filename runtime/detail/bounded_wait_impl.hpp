#pragma once

// Definitions of the bounded-wait templates; included by runtime/bounded_wait.hpp.

#include <algorithm>
#include <array>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace orvane::mcp::detail {

template <class T>
asio::awaitable<CapturedResult<T>, asio::any_io_executor> capture_result(
    asio::awaitable<T, asio::any_io_executor> op) {
  CapturedResult<T> captured;
  try {
    captured.value.emplace(co_await std::move(op));
  } catch (...) {
    captured.error = std::current_exception();
  }
  co_return captured;
}

inline asio::awaitable<void, asio::any_io_executor> bounds_waiter(
    std::chrono::steady_clock::time_point deadline,
    const std::shared_ptr<graph::CancelToken>& caller_token,
    const std::shared_ptr<graph::CancelToken>& lifetime_token) {
  // Tokens are polled rather than subscribed to; a cancellation is seen
  // within one interval.
  constexpr auto poll_interval = std::chrono::milliseconds(10);
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (caller_token && caller_token->is_cancelled()) co_return;
    if (lifetime_token && lifetime_token->is_cancelled()) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return;
    asio::steady_timer timer(executor);
    timer.expires_at(deadline - now > poll_interval ? now + poll_interval : deadline);
    co_await timer.async_wait(asio::use_awaitable_t<asio::any_io_executor>());
  }
}

template <class T>
asio::awaitable<std::variant<CapturedResult<T>, BoundsReached>, asio::any_io_executor> race_bounds(
    asio::awaitable<CapturedResult<T>, asio::any_io_executor> op,
    asio::awaitable<void, asio::any_io_executor> waiter) {
  using Result = std::variant<CapturedResult<T>, BoundsReached>;
  auto executor = co_await asio::this_coro::executor;
  // The group cancels the loser (terminal) and waits for it, so nothing of
  // either branch outlives this call.
  auto [order, op_error, captured, waiter_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(op), asio::experimental::deferred),
          asio::co_spawn(executor, std::move(waiter), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one_success(),
                      asio::use_awaitable_t<asio::any_io_executor>());

  if (order[0] == 0) {
    if (!op_error) co_return Result(std::in_place_index<0>, std::move(captured));
    if (!waiter_error) co_return Result(std::in_place_index<1>);
    throw asio::multiple_exceptions(op_error);
  }
  if (!waiter_error) co_return Result(std::in_place_index<1>);
  if (!op_error) co_return Result(std::in_place_index<0>, std::move(captured));
  throw asio::multiple_exceptions(waiter_error);
}

}  // namespace orvane::mcp::detail
