#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>

#include "interfaces/cancel_token.hpp"

namespace orvane::mcp::detail {

// What ends a bounded wait: a deadline (time_point::max() for none) and two
// tokens, either of which may be empty.
struct Bounds {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::shared_ptr<graph::CancelToken> caller_token;
  std::shared_ptr<graph::CancelToken> lifetime_token;

  // True once the deadline has passed or either token is cancelled.
  bool reached() const;
};

// Makes the error of a wait that ended at one of `bounds`; the transports
// pass bounds_failure (mcp/session/transport_errors.hpp).
using BoundsError = std::exception_ptr (*)(const Bounds& bounds);

// Races `op` against `bounds`, watched directly: one timer when there is a
// deadline, a subscription per token. Whatever is first decides: the
// operation's completion gives its value or rethrows its exception (and
// disarms the bounds); a bound reached first throws `bound_error(bounds)`
// once the operation, cancelled (terminal), has finished. Bounds already
// reached throw without starting `op`. Cancelling the awaiting coroutine is
// passed on to the operation. Runs on the awaiting coroutine's executor,
// which must not run its handlers concurrently (one thread or a strand).
template <class T>
asio::awaitable<T, asio::any_io_executor> race_bounds(asio::awaitable<T, asio::any_io_executor> op,
                                                      Bounds bounds, BoundsError bound_error);

}  // namespace orvane::mcp::detail

#include "runtime/detail/bounded_wait_impl.hpp"
