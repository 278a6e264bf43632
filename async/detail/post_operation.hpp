#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <exception>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "async/detail/post_call.hpp"

namespace orvane::async::detail {

// A PostCall that completes one Asio handler: always through the handler's own executor, never
// on an engine I/O thread that finished the request.
template <typename Handler>
class PostOperation final : public PostCall {
 public:
  PostOperation(Handler handler, const asio::any_io_executor& fallback, ResponseLimits limits,
                ResponseSink sink)
      : PostCall(limits, std::move(sink)),
        handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_, fallback),
                           asio::execution::outstanding_work.tracked)) {}

 private:
  void deliver(std::exception_ptr failure, HttpResponse head, bool may_run_here) override {
    const asio::any_io_executor executor = std::move(work_);
    auto resume = [handler = std::move(handler_), failure = std::move(failure),
                   head = std::move(head)]() mutable {
      std::move(handler)(std::move(failure), std::move(head));
    };
    // Only an engine on the caller's own executor completes where that executor runs: the
    // caller resumes in the same turn, and the call it makes next begins there too.
    if (may_run_here && !vesk::transport::on_io_thread())
      asio::dispatch(executor, std::move(resume));
    else
      asio::post(executor, std::move(resume));
  }

  Handler handler_;
  // Keeps the caller's executor from running out of work while the request is in flight.
  asio::any_io_executor work_;
};

struct InitiatePost {
  template <typename Handler>
  void operator()(Handler&& handler, asio::any_io_executor executor,
                  vesk::transport::HttpRequest request, ResponseLimits limits, ResponseSink sink,
                  CallControls controls) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto call = std::make_shared<PostOperation<std::decay_t<Handler>>>(
        std::forward<Handler>(handler), executor, limits, std::move(sink));
    if (slot.is_connected()) {
      // May run on any thread; PostCall::cancel is safe there.
      slot.assign([weak = std::weak_ptr<PostCall>(call)](asio::cancellation_type type) {
        if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
        if (auto call = weak.lock()) call->cancel();
      });
    }
    call->start(std::move(request), std::move(controls.stop), controls.engine_executor);
  }
};

template <typename CompletionToken>
auto async_post_call(asio::any_io_executor executor, vesk::transport::HttpRequest request,
                     ResponseLimits limits, ResponseSink sink, CallControls controls,
                     CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(std::exception_ptr, HttpResponse)>(
      InitiatePost{}, token, std::move(executor), std::move(request), limits, std::move(sink),
      std::move(controls));
}

}  // namespace orvane::async::detail
