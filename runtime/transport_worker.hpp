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
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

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

// The executor a transport session's pipe or stream work runs on, in one of two layouts:
// - its own: one I/O thread with its own io_context per session. The thread starts on first
//   use and blocks SIGPIPE, so writes to closed pipes fail with EPIPE instead of killing the
//   process.
// - the caller's: a strand of an executor given at construction. No thread and no io_context
//   of its own; the work runs wherever the caller runs that executor's context (SIGPIPE is
//   then the caller's to block or ignore). The worker keeps no work of its own on it: an idle
//   worker never keeps the context's run() from returning.
// The deadlines of bounded submissions share one list, and so one timer, on the worker
// (runtime/deadline_list.hpp); it is touched on the worker only. On the caller's executor
// the timer is cancelled whenever no deadline is listed.
class ORVANE_API TransportWorker {
 public:
  // `closed_error` makes the error of work submitted after shutdown. An empty `executor`
  // gives the worker its own thread; otherwise the work runs on a strand of `executor`.
  explicit TransportWorker(std::function<std::exception_ptr()> closed_error,
                           asio::any_io_executor executor = {});
  TransportWorker(const TransportWorker&) = delete;
  TransportWorker& operator=(const TransportWorker&) = delete;
  ~TransportWorker();

  // Runs `op` on the worker; completes on the awaiting coroutine's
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

  // Runs `op` on the worker, detached; counted as work in flight (see release_when_idle).
  void spawn(asio::awaitable<void, asio::any_io_executor> op);
  // Runs `step` on the worker, counted the same way.
  void post(std::function<void()> step);

  // Starts the thread if it has not been started. Caller holds mutex().
  void start_locked();

  // Stops the worker: runs `pre_stop` once (on the worker when it is
  // running), then stops the deadline list (no deadline left armed keeps the
  // loop running once the calls in flight have ended). Own thread: releases the work
  // guard and joins the thread unless called from the worker thread itself. Caller's
  // executor: `pre_stop` runs inline when called on the strand or once the context is gone,
  // otherwise it is posted there and shutdown returns at once (it never waits for that
  // context, which the calling thread may be running). Idempotent and safe from several
  // threads. Destroying a worker with its own thread from a task on that thread stops the
  // loop and detaches the thread: handlers still queued are destroyed, not run. True when
  // this call posted `pre_stop` to the caller's executor, to run later.
  bool shutdown(std::function<void()> pre_stop);

  // Caller's executor: true when the calling thread is running the executor's context (an
  // io_context), where waiting for the strand would wait for this very thread.
  bool context_runs_here() const noexcept;
  // Blocks SIGPIPE in the calling thread, once per thread: a write to a child that has gone
  // then fails with EPIPE instead of ending the process.
  static void block_sigpipe_here() noexcept;

  // Caller's executor only: calls `done` (once, on the strand or on this thread) when no
  // work submitted, spawned or posted is left in flight, the shutdown's step included, so
  // that the owner can be freed without waiting for the context. Call after shutdown().
  void release_when_idle(std::function<void()> done);
  // Caller's executor only: `gone` runs once, on the thread destroying the executor's
  // context, after every handler on it has been destroyed and before its services are; it
  // must drop every I/O object made on the worker's executor. The worker is then stopped.
  void on_context_gone(std::function<void()> gone);

  bool stopped() const noexcept { return stopped_.load(); }
  // Caller's executor: the shutdown's step was posted there (and may not have run yet).
  bool stop_posted() const noexcept { return stop_posted_.load(); }
  // Own thread: true from the thread's start until it has been joined. Caller's executor:
  // from the first use until the context is gone.
  bool running() const noexcept { return running_.load(); }
  // True on the caller's executor (even once its context is gone).
  bool on_caller_executor() const noexcept { return !context_; }
  bool on_worker_thread() const noexcept {
    if (!context_) return strand_ && strand_->running_in_this_thread();
    return context_->get_executor().running_in_this_thread();
  }
  const asio::any_io_executor& get_executor() const noexcept { return executor_; }
  std::mutex& mutex() noexcept { return mutex_; }
  DeadlineList& deadlines() noexcept { return deadlines_; }

 private:
  class ContextWatch;
  // One piece of work in flight on the worker, counted while it lives.
  class InFlight {
   public:
    explicit InFlight(TransportWorker* worker) noexcept : worker_(worker) { ++worker_->live_; }
    InFlight(InFlight&& other) noexcept : worker_(std::exchange(other.worker_, nullptr)) {}
    InFlight& operator=(InFlight&&) = delete;
    ~InFlight() {
      if (worker_ != nullptr) worker_->work_ended();
    }

   private:
    TransportWorker* worker_;
  };
  template <class T>
  static asio::awaitable<T, asio::any_io_executor> counted(
      asio::awaitable<T, asio::any_io_executor> op, [[maybe_unused]] InFlight in_flight) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
    } else {
      co_return co_await std::move(op);
    }
  }
  void work_ended() noexcept;
  void context_gone() noexcept;

  template <class T, class Handler>
  void initiate_submit(Handler handler, asio::awaitable<T, asio::any_io_executor> op);
  template <class T, class Handler>
  void initiate_bounded_submit(Handler handler, asio::awaitable<T, asio::any_io_executor> op,
                               Bounds bounds, BoundsError bound_error);
  // After shutdown: completes `handler` with the closed error on its own executor.
  template <class T, class Handler>
  void post_closed(Handler handler);

  // Own thread only. Shared with the thread, so that a worker destroyed from a task on its
  // own thread can leave the loop to finish and free the context there.
  std::shared_ptr<asio::io_context> context_;
  // Caller's executor only: the strand the work runs on; dropped once the context is gone.
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  // The context's executor or the strand.
  asio::any_io_executor executor_;
  ContextWatch* watch_ = nullptr;
  std::function<std::exception_ptr()> closed_error_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_posted_{false};
  // Work in flight, and one for the owner until release_when_idle(): only the step that takes
  // it to zero reads on_idle_, which the owner wrote before its own step.
  std::atomic<std::size_t> live_{1};
  std::function<void()> on_idle_;
  std::function<void()> on_gone_;  // guarded by mutex_
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::mutex mutex_;
  std::mutex join_mutex_;
  std::thread thread_;
  // Worker only. Declared after the executor, so that its timer goes first.
  DeadlineList deadlines_;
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
  const auto worker_executor = executor_;
  auto caller_slot = asio::get_associated_cancellation_slot(handler);
  if (!caller_slot.is_connected()) {
    asio::co_spawn(worker_executor, counted<T>(std::move(op), InFlight(this)), std::move(handler));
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
      worker_executor, counted<T>(std::move(op), InFlight(this)),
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
  const auto worker_executor = executor_;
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
                               finish = std::move(finish), in_flight = InFlight(this)]() mutable {
    asio::co_spawn(
        worker_executor,
        counted<T>(bounded::run_as_call<T>(std::move(work), call, &deadlines_),
                   std::move(in_flight)),
        asio::bind_cancellation_slot(call->signal.slot(),
                                     asio::bind_executor(caller_executor, std::move(finish))));
    call->started = true;
    if (call->pending != asio::cancellation_type::none) call->cancel_work(call->pending);
  });
}

}  // namespace orvane::mcp::detail
