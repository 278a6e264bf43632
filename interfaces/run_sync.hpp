#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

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

// The calling thread's io_context, reused from call to call so that a
// blocking call builds no reactor of its own. A call made while the thread's
// context is already running (run_sync inside a coroutine that run_sync
// drives) gets a fresh context instead. A context whose run was interrupted
// by an exception may hold leftover handlers and is replaced.
class ThreadContextLease {
 public:
  ThreadContextLease() : slot_(thread_slot()) {
    if (slot_.busy) {
      fresh_.emplace(1);
      context_ = &*fresh_;
      return;
    }
    if (!slot_.context) slot_.context.emplace(1);
    slot_.busy = true;
    context_ = &*slot_.context;
  }
  ThreadContextLease(const ThreadContextLease&) = delete;
  ThreadContextLease& operator=(const ThreadContextLease&) = delete;
  ~ThreadContextLease() {
    if (fresh_) return;
    if (clean_) {
      slot_.context->restart();
    } else {
      slot_.context.reset();
    }
    slot_.busy = false;
  }

  asio::io_context& context() noexcept { return *context_; }
  // Runs the context until it is out of work; only a run that returned
  // leaves it fit for the next call.
  void run() {
    context_->run();
    clean_ = true;
  }

 private:
  struct Slot {
    std::optional<asio::io_context> context;
    bool busy = false;
  };
  static Slot& thread_slot() {
    thread_local Slot slot;
    return slot;
  }

  Slot& slot_;
  std::optional<asio::io_context> fresh_;
  asio::io_context* context_ = nullptr;
  bool clean_ = false;
};

}  // namespace detail

// Runs `op` to completion on the calling thread and returns its value or
// rethrows its exception. The thread's io_context is reused between calls
// (a nested call gets a fresh one). With a token, cancelling the token
// cancels whatever `op` is awaiting and the call throws
// CancelledException("run_sync inner abort") if `op` then failed; a token
// cancelled at entry throws CancelledException("run_sync entry") and `op`
// never starts.
template <class T>
T run_sync(asio::awaitable<T, asio::any_io_executor> op, graph::CancelToken* token = nullptr) {
  if (token == nullptr) {
    detail::ThreadContextLease lease;
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(lease.context(),
                   detail::run_sync_body<T>(std::move(op), nullptr, result, failure),
                   asio::detached);
    lease.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  if (token->is_cancelled()) throw graph::CancelledException("run_sync entry");
  detail::ThreadContextLease context_lease;
  std::optional<T> result;
  std::exception_ptr failure;
  std::shared_ptr<graph::CancelToken> child = token->fork();
  asio::any_io_executor strand = child->bind_executor(context_lease.context().get_executor());
  bool cancelled = false;
  {
    graph::CancelExecutorLease lease(child.get(), child);
    // Spawning on the strand serialises installing the slot handler with
    // emissions, which also run on the strand.
    asio::post(strand, [&, strand, child, op = std::move(op)]() mutable {
      asio::co_spawn(strand, detail::run_sync_body<T>(std::move(op), child, result, failure),
                     asio::bind_cancellation_slot(child->signal().slot(), asio::detached));
    });
    context_lease.run();
    cancelled = failure && token->is_cancelled();
  }
  // An emission posted just before the unbind is still queued; it finds the
  // binding gone and does nothing, and must not be left for the next call.
  context_lease.context().restart();
  context_lease.context().poll();
  if (cancelled) throw graph::CancelledException("run_sync inner abort");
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
