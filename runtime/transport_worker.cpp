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
  running_ = true;
}

void TransportWorker::shutdown(std::function<void()> pre_stop) {
  const bool on_worker = on_worker_thread();
  {
    std::lock_guard lock(mutex_);
    if (!stopped_.exchange(true)) {
      // Then no deadline keeps the loop running once the calls in flight have ended.
      auto stop_step = [this, pre_stop = std::move(pre_stop)] {
        pre_stop();
        deadlines_.stop();
      };
      if (!on_worker && thread_.joinable()) {
        try {
          asio::post(*context_, std::move(stop_step));
        } catch (...) {
          context_->stop();
        }
      } else {
        stop_step();
      }
      work_.reset();
    }
  }
  if (on_worker) return;
  std::lock_guard join_lock(join_mutex_);
  if (thread_.joinable()) {
    thread_.join();
    running_ = false;
  }
}

}  // namespace orvane::mcp::detail
