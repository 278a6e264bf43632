#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "interfaces/export.hpp"

namespace orvane::graph {

// Thrown when a run is abandoned because its token was cancelled. The text is
// "orvane: run cancelled — " followed by the reason.
class ORVANE_API CancelledException : public std::runtime_error {
 public:
  explicit CancelledException(const std::string& reason);
};

// Cooperative cancellation: a one-way flag, a tree of forked children held
// weakly, and a bridge into Asio per-operation cancellation while bound to an
// executor. Always owned through std::shared_ptr.
//
// Threads: every operation may be called from any thread, concurrently with
// the others. The flag is atomic and read without a lock; one mutex guards
// the binding, another the children, never both at once, and neither is held
// while other code runs: stop callbacks run on the cancelling thread, a
// child's cancel() after its parent's lock is released, and the signal is
// emitted only from tasks posted to the bound strand, one emission at a time.
// The coroutine that holds the signal's slot must run on that strand too
// (bind_executor returns it), so installing a handler, emitting and
// completing never overlap. unbind() waits for a running emission before it
// clears the slot. signal() itself is not synchronised: use it only from the
// bound strand or while unbound.
class ORVANE_API CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;
  ~CancelToken() = default;

  bool is_cancelled() const noexcept { return stop_source_.stop_requested(); }

  // Cancels this token and every live descendant; emits on the bound
  // executor, if any, from a posted task.
  void cancel();

  // A child that is cancelled with this token; already cancelled if this is.
  std::shared_ptr<CancelToken> fork();

  // Binds to a new strand on `ex` (unbinds when `ex` is empty) and returns it.
  asio::any_io_executor bind_executor(asio::any_io_executor ex);

  // Emits the signal if the binding of generation `generation` still holds.
  void emit_if_bound(std::uint64_t generation);

  void throw_if_cancelled(const std::string& reason) const;

  std::stop_token get_stop_token() const noexcept { return stop_source_.get_token(); }

  // The signal whose slot is handed to the coroutine running under the token.
  asio::cancellation_signal& signal() noexcept { return signal_; }

  // Drops the binding, waits for a running emission and clears the slot.
  void unbind();

 private:
  std::shared_ptr<CancelToken> keep_alive();

  std::stop_source stop_source_;
  std::mutex bind_mutex_;
  std::condition_variable bind_changed_;
  std::uint64_t generation_ = 0;
  bool emitting_ = false;
  asio::any_io_executor executor_;
  asio::cancellation_signal signal_;
  std::mutex children_mutex_;
  std::vector<std::weak_ptr<CancelToken>> children_;
};

// Keeps a token bound for a scope; unbinds it on destruction.
class ORVANE_API CancelExecutorLease {
 public:
  CancelExecutorLease(CancelToken* token, std::shared_ptr<CancelToken> owner) noexcept
      : token(token), owner(std::move(owner)) {}
  CancelExecutorLease(const CancelExecutorLease&) = delete;
  CancelExecutorLease& operator=(const CancelExecutorLease&) = delete;
  ~CancelExecutorLease();

  CancelToken* token = nullptr;
  std::shared_ptr<CancelToken> owner;
};

}  // namespace orvane::graph
