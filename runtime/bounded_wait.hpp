#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runtime/bounds.hpp"

namespace orvane::mcp::detail {

// Races `op` against `bounds` on the awaiting coroutine's executor, which
// must not run its handlers concurrently (one thread or a strand): one timer
// of its own when there is a deadline, a subscription per token. Whatever is
// first decides: the operation's completion gives its value or rethrows its
// exception (and disarms the bounds); a bound reached first throws
// `bound_error(bounds)` once the operation, cancelled (terminal), has
// finished. Bounds already reached throw without starting `op`. Cancelling
// the awaiting coroutine is passed on to the operation. Work handed to a
// TransportWorker is bounded by its submit instead, with the same call state
// (runtime/detail/bounded_call.hpp), where all deadlines share one timer.
template <class T>
asio::awaitable<T, asio::any_io_executor> race_bounds(asio::awaitable<T, asio::any_io_executor> op,
                                                      Bounds bounds, BoundsError bound_error);

}  // namespace orvane::mcp::detail

#include "runtime/detail/bounded_wait_impl.hpp"
