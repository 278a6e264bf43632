#include "runtime/transport_worker.hpp"

#include <csignal>
#include <exception>
#include <system_error>

#include <pthread.h>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "interfaces/mcp_types.hpp"

namespace orvane::mcp::detail {
namespace {

MCPTransportError closed_error() {
  return MCPTransportError(MCPFailure::Closed, "MCP client has been shut down", 0);
}

}  // namespace

TransportWorker::TransportWorker()
    : context_(std::make_shared<asio::io_context>()), work_(asio::make_work_guard(*context_)) {}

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
    if (stopped_.load()) {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler)]() mutable {
        std::move(handler)(std::make_exception_ptr(closed_error()), json());
      });
      return;
    }
    start_locked();
    asio::co_spawn(*context_, std::move(op), std::move(handler));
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
