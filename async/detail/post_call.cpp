#include "async/detail/post_call.hpp"

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "async/detail/shared_engine.hpp"

namespace orvane::async::detail {

namespace {

using vesk::transport::FailureKind;
using vesk::transport::Outcome;
using vesk::transport::Status;

// The engine's failure kinds as system error codes.
int error_number_for(FailureKind kind) {
  switch (kind) {
    case FailureKind::Resolve:
      return EHOSTUNREACH;
    case FailureKind::Connect:
      return ECONNREFUSED;
    case FailureKind::Tls:
      return EPROTO;
    case FailureKind::Send:
      return EPIPE;
    case FailureKind::Receive:
    case FailureKind::Truncated:
    case FailureKind::ResendRefused:
      return ECONNRESET;
    case FailureKind::Protocol:
      return EBADMSG;
    case FailureKind::HeadTooLarge:
      return EMSGSIZE;
    case FailureKind::Usage:
      return EINVAL;
    case FailureKind::None:
    case FailureKind::CallbackFailed:
    case FailureKind::Other:
      break;
  }
  return EIO;
}

std::exception_ptr system_failure(int error_number, const std::string& message) {
  return std::make_exception_ptr(std::system_error(error_number, std::system_category(), message));
}

std::exception_ptr failure_from(const Outcome& outcome, const ResponseLimits& limits) {
  switch (outcome.status) {
    case Status::Cancelled:
      return system_failure(ECANCELED, outcome.message);
    case Status::TimedOut:
      return system_failure(ETIMEDOUT, outcome.message);
    default:
      break;
  }
  // libcurl words an aborted head as a failed write; name the limit instead.
  if (outcome.failure == FailureKind::HeadTooLarge)
    return system_failure(EMSGSIZE, "response head exceeds max_header_bytes (" +
                                        std::to_string(limits.max_header_bytes) + ")");
  return system_failure(error_number_for(outcome.failure), outcome.message);
}

std::exception_ptr body_too_large(const ResponseLimits& limits) {
  return system_failure(EMSGSIZE, "response body exceeds max_body_bytes (" +
                                      std::to_string(limits.max_body_bytes) + ")");
}

// Calls in flight on executors' engines, in the whole process.
std::atomic<int> executor_calls_in_flight{0};

}  // namespace

std::optional<std::uint64_t> declared_length(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    // 18 digits always fit; anything else is no usable length.
    if (value.empty() || value.size() > 18 ||
        value.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return std::stoull(value);
  }
  return std::nullopt;
}

PostCall::PostCall(ResponseLimits limits, ResponseSink sink)
    : limits_(limits), sink_(std::move(sink)) {}

PostCall::~PostCall() = default;

void PostCall::start(vesk::transport::HttpRequest request, std::stop_token stop,
                     const asio::any_io_executor& engine_executor) {
  if (engine_executor) {
    counted_ = true;
    executor_calls_in_flight.fetch_add(1, std::memory_order_relaxed);
  }
  std::exception_ptr failure;
  try {
    {
      std::lock_guard lock(mutex_);
      auto started =
          start_on_shared_engine(std::move(request), engine_callbacks(), engine_executor);
      if (started) {
        operation_ = std::move(*started);
        if (cancel_requested_) operation_.cancel();
      } else {
        failure = system_failure(ECANCELED, "HTTP engine shut down");
      }
    }
    if (!failure) {
      // Outside the lock: a stop already requested cancels right here.
      if (stop.stop_possible()) on_stop_.emplace(std::move(stop), CancelOnStop{this});
      return;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Nothing was started, so no engine callback can race this completion.
  complete(std::move(failure));
}

void PostCall::cancel() {
  std::lock_guard lock(mutex_);
  // Before the start (or after the completion) the handle is empty: start() looks at the flag.
  cancel_requested_ = true;
  operation_.cancel();
}

vesk::transport::Callbacks PostCall::engine_callbacks() {
  vesk::transport::Callbacks callbacks;
  // The engine destroys all three together, after on_complete: the owning
  // reference in that one keeps the call alive for the other two, which then
  // fit in their function objects without an allocation.
  callbacks.on_head = [this](const vesk::transport::ResponseHead& head) { on_head(head); };
  callbacks.on_data = [this](std::string_view chunk) { return on_data(chunk); };
  callbacks.on_complete = [self = shared_from_this()](const Outcome& outcome) {
    self->on_complete(outcome);
  };
  return callbacks;
}

void PostCall::on_head(const vesk::transport::ResponseHead& engine_head) {
  if (completed_) return;
  head_.status = engine_head.status;
  head_.headers.reserve(engine_head.headers.size());
  for (const auto& header : engine_head.headers)
    head_.headers.emplace_back(header.name, header.value);
  if (const auto length = declared_length(head_.headers);
      length && *length > limits_.max_body_bytes)
    return end(body_too_large(limits_));
  try {
    if (!sink_.on_head || sink_.on_head(head_)) return;
  } catch (...) {
    return end(std::current_exception());
  }
  end(nullptr);
}

bool PostCall::on_data(std::string_view chunk) {
  // Refusing pauses the transfer until the cancellation that end() posted takes it down.
  if (completed_) return false;
  if (chunk.size() > limits_.max_body_bytes - body_bytes_) {
    end(body_too_large(limits_));
    return false;
  }
  body_bytes_ += chunk.size();
  try {
    if (!sink_.on_body || sink_.on_body(chunk)) return true;
  } catch (...) {
    end(std::current_exception());
    return false;
  }
  end(nullptr);
  return false;
}

void PostCall::on_complete(const Outcome& outcome) {
  {
    // The request is over; a handle left behind would only post a useless cancellation.
    std::lock_guard lock(mutex_);
    operation_.detach();
  }
  if (completed_) return;
  complete(outcome.status == Status::Ok ? nullptr : failure_from(outcome, limits_), true);
}

void PostCall::end(std::exception_ptr failure) {
  complete(std::move(failure));
  cancel();
}

void PostCall::complete(std::exception_ptr failure, bool may_run_here) {
  completed_ = true;
  // Resuming the caller in the engine's turn saves it a trip through the reactor when it is
  // the only call. With others in flight it is posted: the calls that callers begin meanwhile
  // then go out together in the engine's next turn and wake the server once, where resuming
  // each at once cost about a third more CPU per call at 64 in flight.
  const int others =
      counted_ ? executor_calls_in_flight.fetch_sub(1, std::memory_order_relaxed) - 1 : 0;
  may_run_here = may_run_here && counted_ && others == 0;
  // The sink may refer to the caller's frame, which can go as soon as the call completed.
  sink_ = ResponseSink{};
  HttpResponse head = failure ? HttpResponse{} : std::move(head_);
  // Moved all the way to the caller, so that the exception is released on the caller's thread.
  deliver(std::move(failure), std::move(head), may_run_here);
}

}  // namespace orvane::async::detail
