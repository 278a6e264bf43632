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
// EPIPE instead of killing the process.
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

  // Starts the thread if it has not been started. Caller holds mutex().
  void start_locked();

  // Stops the worker: runs `pre_stop` once (on the worker thread when it is
  // running), releases the work guard and joins the thread unless called
  // from the worker thread itself. Idempotent and safe from several threads.
  // Destroying the worker from a task on its own thread stops the loop and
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
  const auto caller_executor = asio::get_associated_executor(handler);
  if (stopped_.load()) {
    asio::post(caller_executor, [handler = std::move(handler), error = closed_error_()]() mutable {
      if constexpr (std::is_void_v<T>) {
        std::move(handler)(error);
      } else {
        std::move(handler)(error, T());
      }
    });
    return;
  }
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

}  // namespace orvane::mcp::detail
