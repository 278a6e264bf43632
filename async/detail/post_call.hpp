#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "interfaces/async_http.hpp"
#include "transport/transport.hpp"

namespace orvane::async::detail {

// The limits a call enforces on the response, taken from RequestOptions.
struct ResponseLimits {
  std::uint64_t max_header_bytes = 0;
  std::uint64_t max_body_bytes = 0;
};

// What stops a call and which engine it runs on, taken from RequestOptions.
struct CallControls {
  std::stop_token stop;
  asio::any_io_executor engine_executor;  // empty: the process's shared engine
};

// A valid Content-Length among lowercased headers.
std::optional<std::uint64_t> declared_length(const HeaderList& headers);

// One POST from its start on the shared engine (or an executor's) to its single completion. The
// engine callbacks and the completion run on the engine strand; cancel() may be called from any
// thread, so the engine handle is the only member shared across threads and sits under `mutex_`.
class PostCall : public std::enable_shared_from_this<PostCall> {
 public:
  PostCall(ResponseLimits limits, ResponseSink sink);
  virtual ~PostCall();
  PostCall(const PostCall&) = delete;
  PostCall& operator=(const PostCall&) = delete;

  // Starts the request; a stop requested on `stop` cancels it. Never throws: a failure to start
  // completes the call instead.
  // With an engine executor, on that executor's engine.
  void start(vesk::transport::HttpRequest request, std::stop_token stop = {},
             const asio::any_io_executor& engine_executor = {});
  // Ends the request; the call completes with ECANCELED unless it completed already.
  void cancel();

 protected:
  // Called exactly once with the failure or the response head. `may_run_here` is true only from
  // on_complete, which runs outside any libcurl call: the waiting handler may then run at once
  // when its executor runs on this thread (an engine on the caller's executor); otherwise it
  // must be handed over without running here.
  virtual void deliver(std::exception_ptr failure, HttpResponse head, bool may_run_here) = 0;

 private:
  vesk::transport::Callbacks engine_callbacks();
  void on_head(const vesk::transport::ResponseHead& engine_head);
  bool on_data(std::string_view chunk);
  void on_complete(const vesk::transport::Outcome& outcome);
  // Completes the call now and stops the engine request, which may still be running.
  void end(std::exception_ptr failure);
  void complete(std::exception_ptr failure, bool may_run_here = false);

  const ResponseLimits limits_;
  ResponseSink sink_;
  // Engine strand only.
  HttpResponse head_;
  std::uint64_t body_bytes_ = 0;
  bool completed_ = false;
  // Counted among the calls in flight on executors' engines; set before the engine has it.
  bool counted_ = false;

  std::mutex mutex_;
  vesk::transport::Operation operation_;
  bool cancel_requested_ = false;

  struct CancelOnStop {
    PostCall* call;
    void operator()() const { call->cancel(); }
  };
  // Destroyed with the call, after waiting for a cancellation running on another thread.
  std::optional<std::stop_callback<CancelOnStop>> on_stop_;
};

}  // namespace orvane::async::detail
