#pragma once

// The state of one bounded call, shared by TransportWorker's bounded submit
// and race_bounds.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <memory>
#include <optional>
#include <stop_token>

#include "runtime/bounds.hpp"
#include "runtime/deadline_list.hpp"

namespace orvane::mcp::detail::bounded {

// Shared by the calling side (its cancellation slot, the token
// subscriptions, the completion) and the executor that runs the operation.
// Everything but the subscriptions is touched on that executor only, from
// the spawn until the operation has ended; the completion then reads
// `reached` on the caller's executor, which the operation's end happens
// before.
struct BoundedCall final : DeadlineList::Entry {
  // A token's cancellation runs on the cancelling thread: it only carries
  // the wake-up over to the operation's executor.
  struct ReachOn {
    asio::any_io_executor executor;
    std::weak_ptr<BoundedCall> call;
    void operator()() const {
      asio::post(executor, [call = call] {
        if (auto bounded = call.lock()) bounded->reach();
      });
    }
  };

  explicit BoundedCall(Bounds b) : bounds(std::move(b)) {}
  ~BoundedCall() { leave(); }

  Bounds bounds;
  std::optional<std::stop_callback<ReachOn>> on_caller_token;
  std::optional<std::stop_callback<ReachOn>> on_lifetime_token;
  asio::cancellation_signal signal;
  bool started = false;  // the operation was spawned: `signal` reaches it
  // A cancellation that came before the spawn, passed on once it is made.
  asio::cancellation_type pending = asio::cancellation_type::none;
  bool done = false;
  bool reached = false;

  void subscribe(const asio::any_io_executor& executor, const std::shared_ptr<BoundedCall>& self) {
    if (bounds.caller_token)
      on_caller_token.emplace(bounds.caller_token->get_stop_token(), ReachOn{executor, self});
    if (bounds.lifetime_token)
      on_lifetime_token.emplace(bounds.lifetime_token->get_stop_token(), ReachOn{executor, self});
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

// Runs `op` as the call's own step, listed by its deadline on `deadlines`
// while it runs (none: its deadline is watched elsewhere). Marked done in
// that step, so that a bound handled after its end cannot claim the call.
template <class T>
asio::awaitable<T, asio::any_io_executor> run_as_call(asio::awaitable<T, asio::any_io_executor> op,
                                                      std::shared_ptr<BoundedCall> call,
                                                      DeadlineList* deadlines) {
  if (deadlines != nullptr) deadlines->add(*call, call->bounds.deadline);
  struct Done {
    BoundedCall* call;
    ~Done() {
      call->done = true;
      call->leave();
    }
  } done{call.get()};
  co_return co_await std::move(op);
}

}  // namespace orvane::mcp::detail::bounded
