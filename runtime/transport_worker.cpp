#include "runtime/transport_worker.hpp"

#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <csignal>
#include <exception>
#include <set>
#include <system_error>
#include <vector>

namespace orvane::mcp::detail {

// Tells the workers on a caller's context that it is being destroyed. Made after the
// services the workers' I/O objects use, it is destroyed before them, once every handler
// left on the context has been destroyed: the workers then drop their I/O objects while
// those services still exist.
class TransportWorker::ContextWatch final : public asio::execution_context::service {
 public:
  using key_type = ContextWatch;
  static inline asio::execution_context::id id;

  explicit ContextWatch(asio::execution_context& context)
      : asio::execution_context::service(context) {}
  ~ContextWatch() override {
    std::vector<TransportWorker*> left;
    {
      std::lock_guard lock(mutex_);
      left.assign(workers_.begin(), workers_.end());
      workers_.clear();
    }
    for (TransportWorker* worker : left) worker->context_gone();
  }

  void add(TransportWorker* worker) {
    std::lock_guard lock(mutex_);
    workers_.insert(worker);
  }
  void remove(TransportWorker* worker) noexcept {
    std::lock_guard lock(mutex_);
    workers_.erase(worker);
  }

 private:
  void shutdown() override {}

  std::mutex mutex_;
  std::set<TransportWorker*> workers_;
};

namespace {
asio::any_io_executor worker_executor_for(
    const std::shared_ptr<asio::io_context>& context,
    const std::optional<asio::strand<asio::any_io_executor>>& strand) {
  if (strand) return *strand;
  return context->get_executor();
}
}  // namespace

TransportWorker::TransportWorker(std::function<std::exception_ptr()> closed_error,
                                 asio::any_io_executor executor)
    : context_(executor ? nullptr : std::make_shared<asio::io_context>()),
      strand_(executor
                  ? std::optional<asio::strand<asio::any_io_executor>>(asio::make_strand(executor))
                  : std::nullopt),
      executor_(worker_executor_for(context_, strand_)),
      closed_error_(std::move(closed_error)),
      deadlines_(executor_) {
  if (context_) {
    work_.emplace(asio::make_work_guard(*context_));
  } else {
    // Between calls nothing of the worker's may hold the caller's run().
    deadlines_.release_when_empty();
  }
}

TransportWorker::~TransportWorker() {
  shutdown([] {});
  if (!context_) {
    std::lock_guard lock(mutex_);
    if (watch_ != nullptr) watch_->remove(this);
    return;
  }
  work_.reset();
  // Only reachable on the worker thread, which cannot join itself: the loop
  // ends after the running task and the thread frees the context.
  if (thread_.joinable()) {
    context_->stop();
    thread_.detach();
  }
}

void TransportWorker::start_locked() {
  if (!context_) {
    running_ = strand_.has_value();
    return;
  }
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

void TransportWorker::spawn(asio::awaitable<void, asio::any_io_executor> op) {
  asio::co_spawn(executor_, counted<void>(std::move(op), InFlight(this)), asio::detached);
}

void TransportWorker::post(std::function<void()> step) {
  asio::post(executor_, [step = std::move(step), in_flight = InFlight(this)] { step(); });
}

bool TransportWorker::context_runs_here() const noexcept {
  if (context_ || !strand_) return false;
  // The inner executor is returned by value: its target lives only as long as this copy.
  const asio::any_io_executor inner = strand_->get_inner_executor();
  const auto* io = inner.target<asio::io_context::executor_type>();
  return io != nullptr && io->running_in_this_thread();
}

void TransportWorker::block_sigpipe_here() noexcept {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  blocked = true;
}

bool TransportWorker::shutdown(std::function<void()> pre_stop) {
  const bool on_worker = on_worker_thread();
  {
    std::lock_guard lock(mutex_);
    if (!stopped_.exchange(true)) {
      // Then no deadline keeps the loop running once the calls in flight have ended.
      auto stop_step = [this, pre_stop = std::move(pre_stop)] {
        pre_stop();
        deadlines_.stop();
      };
      if (!context_) {
        if (on_worker || !strand_ || !running_) {
          stop_step();
          return false;
        }
        try {
          stop_posted_ = true;
          asio::post(executor_, [stop_step = std::move(stop_step), in_flight = InFlight(this)] {
            stop_step();
          });
          return true;
        } catch (...) {
          // Nothing runs there any more: the context's end drops what is left.
          return false;
        }
      }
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
  if (on_worker || !context_) return false;
  std::lock_guard join_lock(join_mutex_);
  if (thread_.joinable()) {
    thread_.join();
    running_ = false;
  }
  return false;
}

void TransportWorker::release_when_idle(std::function<void()> done) {
  on_idle_ = std::move(done);
  // The owner's own count goes last: whoever takes the count to zero calls `done`.
  work_ended();
}

void TransportWorker::work_ended() noexcept {
  if (live_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // May free this worker: nothing of it is touched afterwards.
  std::function<void()> done = std::move(on_idle_);
  if (done) done();
}

void TransportWorker::on_context_gone(std::function<void()> gone) {
  if (context_) return;
  auto& context = asio::query(executor_, asio::execution::context);
  auto& watch = asio::use_service<ContextWatch>(context);
  std::lock_guard lock(mutex_);
  on_gone_ = std::move(gone);
  if (watch_ == nullptr) {
    watch.add(this);
    watch_ = &watch;
  }
}

void TransportWorker::context_gone() noexcept {
  std::function<void()> gone;
  {
    std::lock_guard lock(mutex_);
    watch_ = nullptr;
    stopped_ = true;
    running_ = false;
    gone = std::move(on_gone_);
  }
  if (gone) gone();
  deadlines_.drop_timer();
  std::lock_guard lock(mutex_);
  executor_ = asio::any_io_executor();
  strand_.reset();
}

}  // namespace orvane::mcp::detail
