#include "interfaces/cancel_token.hpp"

#include <asio/post.hpp>
#include <asio/strand.hpp>

namespace orvane::graph {

CancelledException::CancelledException(const std::string& reason)
    : std::runtime_error("orvane: run cancelled \xE2\x80\x94 " + reason) {}

// A forked token lists itself first; that entry yields a strong reference
// that keeps the token alive while a posted emission is pending.
std::shared_ptr<CancelToken> CancelToken::keep_alive() {
  std::lock_guard lock(children_mutex_);
  for (const auto& weak : children_) {
    std::shared_ptr<CancelToken> strong = weak.lock();
    if (strong.get() == this) return strong;
  }
  return nullptr;
}

void CancelToken::cancel() {
  if (is_cancelled()) return;
  std::shared_ptr<CancelToken> self = keep_alive();
  if (!stop_source_.request_stop()) return;

  {
    std::lock_guard lock(bind_mutex_);
    if (executor_) {
      asio::post(executor_, [this, generation = generation_, self] { emit_if_bound(generation); });
    }
  }

  std::vector<std::shared_ptr<CancelToken>> live;
  {
    std::lock_guard lock(children_mutex_);
    for (const auto& weak : children_) {
      std::shared_ptr<CancelToken> child = weak.lock();
      if (child && child.get() != this) live.push_back(std::move(child));
    }
  }
  for (const auto& child : live) child->cancel();
}

std::shared_ptr<CancelToken> CancelToken::fork() {
  auto child = std::make_shared<CancelToken>();
  {
    std::lock_guard lock(child->children_mutex_);
    child->children_.push_back(child);
  }
  {
    std::lock_guard lock(children_mutex_);
    std::erase_if(children_, [](const std::weak_ptr<CancelToken>& weak) { return weak.expired(); });
    children_.push_back(child);
  }
  if (is_cancelled()) child->cancel();
  return child;
}

asio::any_io_executor CancelToken::bind_executor(asio::any_io_executor ex) {
  asio::any_io_executor bound;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(bind_mutex_);
    executor_ = ex ? asio::any_io_executor(asio::make_strand(ex)) : asio::any_io_executor();
    generation = ++generation_;
    bound = executor_;
  }
  bind_changed_.notify_all();
  // A token cancelled before the binding still owes its new binding one emission.
  if (is_cancelled() && bound) {
    asio::post(bound, [this, generation, self = keep_alive()] { emit_if_bound(generation); });
  }
  return bound;
}

void CancelToken::emit_if_bound(std::uint64_t generation) {
  std::unique_lock lock(bind_mutex_);
  while (executor_ && generation_ == generation) {
    if (!emitting_) {
      emitting_ = true;
      lock.unlock();
      if (signal_.slot().has_handler()) signal_.emit(asio::cancellation_type::all);
      lock.lock();
      emitting_ = false;
      lock.unlock();
      bind_changed_.notify_all();
      return;
    }
    bind_changed_.wait(lock);
  }
}

void CancelToken::unbind() {
  {
    std::unique_lock lock(bind_mutex_);
    executor_ = asio::any_io_executor();
    ++generation_;
    bind_changed_.wait(lock, [this] { return !emitting_; });
  }
  signal_.slot().clear();
}

void CancelToken::throw_if_cancelled(const std::string& reason) const {
  if (is_cancelled()) throw CancelledException(reason);
}

CancelExecutorLease::~CancelExecutorLease() {
  if (token != nullptr) token->unbind();
}

}  // namespace orvane::graph
