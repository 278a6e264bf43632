#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "interfaces/export.hpp"
#include "interfaces/json.hpp"

namespace orvane::mcp::detail {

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
  // executor. Cancellation of the awaiting coroutine is forwarded to `op`.
  // After shutdown: the error made by `closed_error`.
  asio::awaitable<json, asio::any_io_executor> submit(
      asio::awaitable<json, asio::any_io_executor> op);

  // Starts the thread if it has not been started. Caller holds mutex().
  void start_locked();

  // Stops the worker: runs `pre_stop` once (on the worker thread when it is
  // running), releases the work guard and joins the thread unless called
  // from the worker thread itself. Idempotent and safe from several threads.
  // Destroying the worker from a task on its own thread stops the loop and
  // detaches the thread: handlers still queued are destroyed, not run.
  void shutdown(std::function<void()> pre_stop);

  bool stopped() const noexcept { return stopped_.load(); }
  bool on_worker_thread() const noexcept {
    return context_->get_executor().running_in_this_thread();
  }
  asio::io_context::executor_type get_executor() const noexcept { return context_->get_executor(); }
  std::mutex& mutex() noexcept { return mutex_; }

 private:
  // Shared with the thread, so that a worker destroyed from a task on its own
  // thread can leave the loop to finish and free the context there.
  std::shared_ptr<asio::io_context> context_;
  std::function<std::exception_ptr()> closed_error_;
  std::atomic<bool> stopped_{false};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::mutex mutex_;
  std::mutex join_mutex_;
  std::thread thread_;
};

}  // namespace orvane::mcp::detail
