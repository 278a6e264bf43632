#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "interfaces/cancel_token.hpp"
#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "interfaces/mcp_types.hpp"

namespace orvane::async {
namespace detail {

// Never lets an exception escape: the outcome goes to `result` or `failure`.
template <class T>
asio::awaitable<void, asio::any_io_executor> run_sync_body(
    asio::awaitable<T, asio::any_io_executor> op, std::shared_ptr<graph::CancelToken> child,
    std::optional<T>& result, std::exception_ptr& failure) {
  try {
    if (child) child->throw_if_cancelled("run_sync execution entry");
    result.emplace(co_await std::move(op));
  } catch (...) {
    failure = std::current_exception();
  }
}

}  // namespace detail

// Runs `op` to completion on a private io_context of the calling thread and
// returns its value or rethrows its exception. With a token, cancelling the
// token cancels whatever `op` is awaiting and the call throws
// CancelledException("run_sync inner abort") if `op` then failed; a token
// cancelled at entry throws CancelledException("run_sync entry") and `op`
// never starts.
template <class T>
T run_sync(asio::awaitable<T, asio::any_io_executor> op, graph::CancelToken* token = nullptr) {
  if (token == nullptr) {
    asio::io_context context;
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(context, detail::run_sync_body<T>(std::move(op), nullptr, result, failure),
                   asio::detached);
    context.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  if (token->is_cancelled()) throw graph::CancelledException("run_sync entry");
  asio::io_context context;
  std::optional<T> result;
  std::exception_ptr failure;
  std::shared_ptr<graph::CancelToken> child = token->fork();
  asio::any_io_executor strand = child->bind_executor(context.get_executor());
  // Declared after the context so that the unbind runs before it is destroyed.
  graph::CancelExecutorLease lease(child.get(), child);

  // Spawning on the strand serialises installing the slot handler with
  // emissions, which also run on the strand.
  asio::post(strand, [&, strand, child, op = std::move(op)]() mutable {
    asio::co_spawn(strand, detail::run_sync_body<T>(std::move(op), child, result, failure),
                   asio::bind_cancellation_slot(child->signal().slot(), asio::detached));
  });
  context.run();
  if (failure && token->is_cancelled()) throw graph::CancelledException("run_sync inner abort");
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

extern template ORVANE_API bool run_sync<bool>(asio::awaitable<bool, asio::any_io_executor>,
                                               graph::CancelToken*);
extern template ORVANE_API json run_sync<json>(asio::awaitable<json, asio::any_io_executor>,
                                               graph::CancelToken*);
extern template ORVANE_API mcp::CallToolResult run_sync<mcp::CallToolResult>(
    asio::awaitable<mcp::CallToolResult, asio::any_io_executor>, graph::CancelToken*);

}  // namespace orvane::async
