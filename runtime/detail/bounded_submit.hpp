#pragma once

// The state of one bounded submission; included by runtime/transport_worker.hpp.

#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <memory>
#include <optional>
#include <stop_token>

#include "runtime/bounds.hpp"
#include "runtime/deadline_list.hpp"

namespace orvane::mcp::detail::bounded {

// Shared by the submitting side (its cancellation slot, the token
// subscriptions, the completion) and the worker. Everything but the
// subscriptions is touched on the worker only, from the spawn until the
// operation has ended; the completion then reads `reached` on the caller's
// executor, which the operation's end happens before.
struct BoundedCall final : DeadlineList::Entry {
  // A token's cancellation runs on the cancelling thread: it only carries
  // the wake-up over to the worker.
  struct ReachOnWorker {
    asio::io_context::executor_type worker;
    std::weak_ptr<BoundedCall> call;
    void operator()() const {
      asio::post(worker, [call = call] {
        if (auto bounded = call.lock()) bounded->reach();
      });
    }
  };

  explicit BoundedCall(Bounds b) : bounds(std::move(b)) {}
  ~BoundedCall() { leave(); }

  Bounds bounds;
  std::optional<std::stop_callback<ReachOnWorker>> on_caller_token;
  std::optional<std::stop_callback<ReachOnWorker>> on_lifetime_token;
  asio::cancellation_signal signal;
  bool started = false;  // the operation was spawned: `signal` reaches it
  // A cancellation that came before the spawn, passed on once it is made.
  asio::cancellation_type pending = asio::cancellation_type::none;
  bool done = false;
  bool reached = false;

  void subscribe(const asio::io_context::executor_type& worker,
                 const std::shared_ptr<BoundedCall>& self) {
    if (bounds.caller_token)
      on_caller_token.emplace(bounds.caller_token->get_stop_token(), ReachOnWorker{worker, self});
    if (bounds.lifetime_token)
      on_lifetime_token.emplace(bounds.lifetime_token->get_stop_token(),
                                ReachOnWorker{worker, self});
  }

  void unsubscribe() {
    on_caller_token.reset();
    on_lifetime_token.reset();
  }

  void cancel_work(asio::cancellation_type type) {
    if (done) return;
    if (!started) {
      pending = pending | type;
      return;
    }
    signal.emit(type);
  }

  // A bound decides the call unless the call has already ended.
  void reach() {
    if (done || reached) return;
    reached = true;
    cancel_work(asio::cancellation_type::terminal);
  }

  void deadline_reached() override { reach(); }
};

}  // namespace orvane::mcp::detail::bounded
