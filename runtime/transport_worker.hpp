#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "runtime/bounds.hpp"
#include "runtime/deadline_list.hpp"
#include "runtime/detail/bounded_call.hpp"

namespace orvane::mcp::detail {

// The completion of submitted work: its exception, and its value unless void.
template <class T>
struct SubmitSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct SubmitSignature<void> {
  using type = void(std::exception_ptr);
};

// One I/O thread with its own io_context per transport session. The thread
// starts on first use and blocks SIGPIPE, so writes to closed pipes fail with
// EPIPE instead of killing the process. The deadlines of bounded submissions
// share one list, and so one timer, on the worker (runtime/deadline_list.hpp);
// it is touched on the worker thread only.
class ORVANE_API TransportWorker {
 public:
  // `closed_error` makes the error of work submitted after shutdown.
  explicit TransportWorker(std::function<std::exception_ptr()> closed_error);
  TransportWorker(const TransportWorker&) = delete;
  TransportWorker& operator=(const TransportWorker&) = delete;
  ~TransportWorker();

  // Runs `op` on the worker thread; completes on the awaiting coroutine's
  // executor with its value (any default-constructible T, or void) or
  // exception. Cancellation of the awaiting coroutine is forwarded to `op`
  // on the worker. After shutdown: the error made by `closed_error`.
  template <class T>
  asio::awaitable<T, asio::any_io_executor> submit(asio::awaitable<T, asio::any_io_executor> op);

  // The same, bounded on the worker by `bounds`: the deadline through the
  // worker's deadline list, the tokens through subscriptions that wake the
  // worker. A bound reached first cancels `op` (terminal) and, once `op`
  // has ended, completes with `bound_error(bounds)` instead of its outcome;
  // what `op` does that takes no cancellation (a frame being written) still
  // finishes first. A bound already reached when submitted is noticed on the
  // worker, after `op` has started; callers that must not start it look first.
  template <class T>
  asio::awaitable<T, asio::any_io_executor> submit(asio::awaitable<T, asio::any_io_executor> op,
                                                   Bounds bounds, BoundsError bound_error);

  // Starts the thread if it has not been started. Caller holds mutex().
  void start_locked();

  // Stops the worker: runs `pre_stop` once (on the worker thread when it is
  // running), then stops the deadline list (no deadline left armed keeps the
  // loop running once the calls in flight have ended), releases the work
  // guard and joins the thread unless called from the worker thread itself. Idempotent and safe
  // from several threads. Destroying the worker from a task on its own thread stops the loop and
  // detaches the thread: handlers still queued are destroyed, not run.
  void shutdown(std::function<void()> pre_stop);

  bool stopped() const noexcept { return stopped_.load(); }
  // True from the thread's start until it has been joined.
  bool running() const noexcept { return running_.load(); }
  bool on_worker_thread() const noexcept {
    return context_->get_executor().running_in_this_thread();
  }
  asio::io_context::executor_type get_executor() const noexcept { return context_->get_executor(); }
  std::mutex& mutex() noexcept { return mutex_; }

 private:
  template <class T, class Handler>
  void initiate_submit(Handler handler, asio::awaitable<T, asio::any_io_executor> op);
  template <class T, class Handler>
  void initiate_bounded_submit(Handler handler, asio::awaitable<T, asio::any_io_executor> op,
                               Bounds bounds, BoundsError bound_error);
  // After shutdown: completes `handler` with the closed error on its own executor.
  template <class T, class Handler>
  void post_closed(Handler handler);

  // Shared with the thread, so that a worker destroyed from a task on its own
  // thread can leave the loop to finish and free the context there.
  std::shared_ptr<asio::io_context> context_;
  std::function<std::exception_ptr()> closed_error_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> running_{false};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::mutex mutex_;
  std::mutex join_mutex_;
  std::thread thread_;
  // Worker only. Declared after the context, so that its timer goes first.
  DeadlineList deadlines_{context_->get_executor()};
};

template <class T>
asio::awaitable<T, asio::any_io_executor> TransportWorker::submit(
    asio::awaitable<T, asio::any_io_executor> op) {
  using Signature = typename SubmitSignature<T>::type;
  return asio::async_initiate<const asio::use_awaitable_t<asio::any_io_executor>&, Signature>(
      [this](auto handler, asio::awaitable<T, asio::any_io_executor> work) {
        initiate_submit<T>(std::move(handler), std::move(work));
      },
      asio::use_awaitable_t<asio::any_io_executor>(), std::move(op));
}

template <class T, class Handler>
void TransportWorker::initiate_submit(Handler handler,
                                      asio::awaitable<T, asio::any_io_executor> op) {
  std::lock_guard lock(mutex_);
  if (stopped_.load()) {
    post_closed<T>(std::move(handler));
    return;
  }
  const auto caller_executor = asio::get_associated_executor(handler);
  start_locked();
  const auto worker_executor = context_->get_executor();
  auto caller_slot = asio::get_associated_cancellation_slot(handler);
  if (!caller_slot.is_connected()) {
    asio::co_spawn(worker_executor, std::move(op), std::move(handler));
    return;
  }
  // co_spawn would connect the caller's slot directly, running the work's
  // cancellation handlers on the cancelling thread while the worker uses the
  // same objects. Every cancellation is carried onto the worker first.
  auto signal = std::make_shared<asio::cancellation_signal>();
  caller_slot.assign([signal, worker_executor](asio::cancellation_type type) {
    asio::dispatch(worker_executor, [signal, type] { signal->emit(type); });
  });
  asio::co_spawn(
      worker_executor, std::move(op),
      asio::bind_cancellation_slot(
          signal->slot(), asio::bind_executor(caller_executor, [handler = std::move(handler),
                                                                signal](auto&&... outcome) mutable {
            std::move(handler)(std::forward<decltype(outcome)>(outcome)...);
          })));
}

template <class T, class Handler>
void TransportWorker::post_closed(Handler handler) {
  const auto caller_executor = asio::get_associated_executor(handler);
  asio::post(caller_executor, [handler = std::move(handler), error = closed_error_()]() mutable {
    if constexpr (std::is_void_v<T>) {
      std::move(handler)(error);
    } else {
      std::move(handler)(error, T());
    }
  });
}

template <class T>
asio::awaitable<T, asio::any_io_executor> TransportWorker::submit(
    asio::awaitable<T, asio::any_io_executor> op, Bounds bounds, BoundsError bound_error) {
  using Signature = typename SubmitSignature<T>::type;
  return asio::async_initiate<const asio::use_awaitable_t<asio::any_io_executor>&, Signature>(
      [this](auto handler, asio::awaitable<T, asio::any_io_executor> work, Bounds limits,
             BoundsError error) {
        initiate_bounded_submit<T>(std::move(handler), std::move(work), std::move(limits), error);
      },
      asio::use_awaitable_t<asio::any_io_executor>(), std::move(op), std::move(bounds),
      bound_error);
}

template <class T, class Handler>
void TransportWorker::initiate_bounded_submit(Handler handler,
                                              asio::awaitable<T, asio::any_io_executor> op,
                                              Bounds bounds, BoundsError bound_error) {
  std::lock_guard lock(mutex_);
  if (stopped_.load()) {
    post_closed<T>(std::move(handler));
    return;
  }
  start_locked();
  const auto caller_executor = asio::get_associated_executor(handler);
  const auto worker_executor = context_->get_executor();
  auto call = std::make_shared<bounded::BoundedCall>(std::move(bounds));
  call->subscribe(worker_executor, call);
  auto caller_slot = asio::get_associated_cancellation_slot(handler);
  if (caller_slot.is_connected()) {
    // Carried onto the worker, where the operation's handlers run.
    caller_slot.assign([call, worker_executor](asio::cancellation_type type) {
      asio::dispatch(worker_executor, [call, type] { call->cancel_work(type); });
    });
  }
  auto finish = [handler = std::move(handler), call, bound_error](std::exception_ptr error,
                                                                  auto&&... value) mutable {
    call->unsubscribe();
    if (call->reached) error = bound_error(call->bounds);
    std::move(handler)(std::move(error), std::forward<decltype(value)>(value)...);
  };
  // Spawned on the worker, where every emit on `signal` happens: a cancellation that raced
  // the spawn from another thread would otherwise hit the spawn's own first step, which
  // throws outside any handler.
  asio::post(worker_executor, [this, worker_executor, caller_executor, call, work = std::move(op),
                               finish = std::move(finish)]() mutable {
    asio::co_spawn(
        worker_executor, bounded::run_as_call<T>(std::move(work), call, &deadlines_),
        asio::bind_cancellation_slot(call->signal.slot(),
                                     asio::bind_executor(caller_executor, std::move(finish))));
    call->started = true;
    if (call->pending != asio::cancellation_type::none) call->cancel_work(call->pending);
  });
}

}  // namespace orvane::mcp::detail
