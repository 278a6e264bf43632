#include "runtime/transport_worker.hpp"

#include <pthread.h>

#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <exception>
#include <system_error>

namespace orvane::mcp::detail {
TransportWorker::TransportWorker(std::function<std::exception_ptr()> closed_error)
    : context_(std::make_shared<asio::io_context>()),
      closed_error_(std::move(closed_error)),
      work_(asio::make_work_guard(*context_)) {}

TransportWorker::~TransportWorker() {
  shutdown([] {});
  work_.reset();
  // Only reachable on the worker thread, which cannot join itself: the loop
  // ends after the running task and the thread frees the context.
  if (thread_.joinable()) {
    context_->stop();
    thread_.detach();
  }
}

void TransportWorker::start_locked() {
  if (thread_.joinable()) return;
  thread_ = std::thread([context = context_] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    context->run();
  });
}

asio::awaitable<json, asio::any_io_executor> TransportWorker::submit(
    asio::awaitable<json, asio::any_io_executor> op) {
  auto initiation = [this, op = std::move(op)](auto handler) mutable {
    std::lock_guard lock(mutex_);
    const auto caller_executor = asio::get_associated_executor(handler);
    if (stopped_.load()) {
      asio::post(caller_executor,
                 [handler = std::move(handler), error = closed_error_()]() mutable {
                   std::move(handler)(error, json());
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
    // cancellation handlers on the cancelling thread while the worker uses
    // the same objects. Every cancellation is carried onto the worker first.
    auto signal = std::make_shared<asio::cancellation_signal>();
    caller_slot.assign([signal, worker_executor](asio::cancellation_type type) {
      asio::dispatch(worker_executor, [signal, type] { signal->emit(type); });
    });
    asio::co_spawn(
        worker_executor, std::move(op),
        asio::bind_cancellation_slot(
            signal->slot(),
            asio::bind_executor(caller_executor, [handler = std::move(handler), signal](
                                                     std::exception_ptr error, json value) mutable {
              std::move(handler)(std::move(error), std::move(value));
            })));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::exception_ptr, json)>(std::move(initiation),
                                                                          asio::use_awaitable);
}

void TransportWorker::shutdown(std::function<void()> pre_stop) {
  const bool on_worker = on_worker_thread();
  {
    std::lock_guard lock(mutex_);
    if (!stopped_.exchange(true)) {
      if (!on_worker && thread_.joinable()) {
        try {
          asio::post(*context_, std::move(pre_stop));
        } catch (...) {
          context_->stop();
        }
      } else {
        pre_stop();
      }
      work_.reset();
    }
  }
  if (on_worker) return;
  std::lock_guard join_lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace orvane::mcp::detail
