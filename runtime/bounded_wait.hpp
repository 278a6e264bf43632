#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <variant>

#include "interfaces/cancel_token.hpp"

namespace orvane::mcp::detail {

// The outcome of an operation: exactly one of the two is set.
template <class T>
struct CapturedResult {
  std::optional<T> value;
  std::exception_ptr error;
};

// A completion without a value: only the error may be set.
template <>
struct CapturedResult<void> {
  std::exception_ptr error;
};

// Marker: the deadline passed or a token was cancelled first.
struct BoundsReached {};

// What ends a bounded wait: a deadline (time_point::max() for none) and two
// tokens, either of which may be empty.
struct Bounds {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::shared_ptr<graph::CancelToken> caller_token;
  std::shared_ptr<graph::CancelToken> lifetime_token;

  // True once the deadline has passed or either token is cancelled.
  bool reached() const;
};

// Awaits `op`, storing its value or exception; never throws.
template <class T>
asio::awaitable<CapturedResult<T>, asio::any_io_executor> capture_result(
    asio::awaitable<T, asio::any_io_executor> op);

// Races the operation against the bounds, watched directly: one timer when
// there is a deadline, a subscription per token, and nothing
// thrown on any outcome. Bounds already reached yield index 1 without
// starting `op`. Whatever is first decides: the operation's completion gives
// index 0 (and disarms the bounds), a bound gives index 1 once the
// operation, cancelled (terminal), has finished. Cancelling the awaiting
// coroutine is passed on to the operation. Runs on the awaiting coroutine's
// executor, which must not run its handlers concurrently (one thread or a
// strand).
template <class T>
asio::awaitable<std::variant<CapturedResult<T>, BoundsReached>, asio::any_io_executor> race_bounds(
    asio::awaitable<CapturedResult<T>, asio::any_io_executor> op, Bounds bounds);

}  // namespace orvane::mcp::detail

#include "runtime/detail/bounded_wait_impl.hpp"
