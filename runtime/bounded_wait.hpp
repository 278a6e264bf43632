#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "interfaces/cancel_token.hpp"

namespace orvane::mcp::detail {

// The outcome of an operation: exactly one of the two is set.
template <class T>
struct CapturedResult {
  std::optional<T> value;
  std::exception_ptr error;
};

// Marker: the deadline passed or a token was cancelled first.
struct BoundsReached {};

// Awaits `op`, storing its value or exception; never throws.
template <class T>
asio::awaitable<CapturedResult<T>, asio::any_io_executor> capture_result(
    asio::awaitable<T, asio::any_io_executor> op);

// Returns once the deadline has passed or either (possibly empty) token is
// cancelled; polls every 10 ms. The tokens are read by reference and must
// outlive the wait.
inline asio::awaitable<void, asio::any_io_executor> bounds_waiter(
    std::chrono::steady_clock::time_point deadline,
    const std::shared_ptr<graph::CancelToken>& caller_token,
    const std::shared_ptr<graph::CancelToken>& lifetime_token);

// Races the operation against the waiter on the current executor; the loser
// is cancelled (terminal) and awaited before this completes. Index 0 carries
// the operation's outcome, index 1 means a bound was reached.
template <class T>
asio::awaitable<std::variant<CapturedResult<T>, BoundsReached>, asio::any_io_executor> race_bounds(
    asio::awaitable<CapturedResult<T>, asio::any_io_executor> op,
    asio::awaitable<void, asio::any_io_executor> waiter);

}  // namespace orvane::mcp::detail

#include "runtime/detail/bounded_wait_impl.hpp"
