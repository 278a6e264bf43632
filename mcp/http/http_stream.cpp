// The event streams: resumption of a POST's stream with GETs that carry its last event id,
// and the GET stream that carries what the server sends outside any request.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "interfaces/deadline.hpp"
#include "mcp/http/http_transport.hpp"
#include "mcp/http/http_transport_parts.hpp"
#include "runtime/bounded_wait.hpp"

namespace orvane::mcp::detail {

using namespace http_parts;

void HttpTransport::listen() {
  std::lock_guard lock(worker_.mutex());
  if (worker_.stopped() || listening_.exchange(true)) return;
  worker_.start_locked();
  worker_.spawn(run_get_stream());
}

asio::awaitable<void, asio::any_io_executor> HttpTransport::pause(std::chrono::milliseconds delay,
                                                                  Bounds bounds) {
  const auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, delay);
  co_await race_bounds<void>(wait_on(std::move(timer)), std::move(bounds), bounds_failure);
}

asio::awaitable<void, asio::any_io_executor> HttpTransport::resume_stream(
    std::int64_t id, std::string last_event_id, std::optional<std::uint64_t> retry_ms,
    std::function<bool()> answered, time_point deadline,
    std::shared_ptr<graph::CancelToken> caller_token) {
  const auto executor = co_await asio::this_coro::executor;
  for (int attempt = 0; attempt < max_resumptions; ++attempt) {
    const auto delay = retry_ms
                           ? std::chrono::milliseconds(std::min<std::uint64_t>(
                                 *retry_ms, static_cast<std::uint64_t>(max_stream_backoff.count())))
                           : default_retry;
    // A resumption that could not start before the deadline is not tried.
    if (deadline != time_point::max() && http_clock::now() + delay >= deadline) break;
    // Named, not braced in the co_await: g++ 12 may destroy such a temporary twice.
    Bounds waiting{deadline, caller_token, lifetime_token_};
    co_await pause(delay, std::move(waiting));

    PreparedRequest out =
        co_await prepare(RequestKind::Resume, deadline, caller_token, last_event_id);
    async::RequestOptions& options = out.options;
    if (deadline != time_point::max()) {
      const std::int64_t left_ms =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - http_clock::now()).count();
      if (left_ms < 1) break;
      if (options.timeout_ms <= 0 || left_ms < options.timeout_ms) options.timeout_ms = left_ms;
    }
    auto reader = std::make_shared<ResponseReader>(id, dispatcher_);
    async::HttpResponse response;
    std::exception_ptr failure;
    try {
      Bounds bounds{deadline, caller_token, lifetime_token_};
      response = co_await race_bounds<async::HttpResponse>(
          async::async_request_streamed(executor, "GET", endpoint_.host, endpoint_.port,
                                        request_path_, "", std::move(out.headers), endpoint_.tls,
                                        std::move(options), reader->sink()),
          std::move(bounds), bounds_failure);
    } catch (...) {
      failure = std::current_exception();
    }
    if (answered()) co_return;
    if (failure) {
      // A bound reached ends the call; a broken resumption may be resumed again.
      if (lifetime_token_->is_cancelled()) throw client_shut_down_error();
      if (caller_token && caller_token->is_cancelled()) throw cancelled_error();
      if (http_clock::now() >= deadline) throw deadline_elapsed_error();
    } else if (response.status != 200 || !reader->event_stream()) {
      throw MCPTransportError(MCPFailure::HttpStatus,
                              status_message(response.status, reader->body(),
                                             " \xE2\x80\x94 resuming the event stream failed."),
                              response.status);
    } else {
      reader->events().finish();
      if (answered()) co_return;
    }
    // Event ids are per stream: a resumed stream names its own, or keeps the one it resumed.
    if (const std::string next = reader->events().last_event_id(); !next.empty())
      last_event_id = next;
    if (const auto retry = reader->events().retry_ms()) retry_ms = retry;
  }
  throw_protocol("MCP SSE response had no JSON-RPC response matching the request id");
}

asio::awaitable<void, asio::any_io_executor> HttpTransport::run_get_stream() {
  const auto executor = co_await asio::this_coro::executor;
  std::chrono::milliseconds backoff = min_stream_backoff;
  std::string last_event_id;
  while (!lifetime_token_->is_cancelled()) {
    const auto started = http_clock::now();
    int status = 0;
    try {
      PreparedRequest out =
          co_await prepare(RequestKind::Stream, time_point::max(), lifetime_token_, last_event_id);
      auto reader = std::make_shared<ResponseReader>(-1, dispatcher_);
      // Ids of this stream only: a POST's stream is never resumed with them.
      struct KeepId {
        std::shared_ptr<ResponseReader> reader;
        std::string& last;
        ~KeepId() {
          if (reader->event_stream() && !reader->events().last_event_id().empty())
            last = reader->events().last_event_id();
        }
      } keep{reader, last_event_id};
      Bounds bounds{time_point::max(), nullptr, lifetime_token_};
      const async::HttpResponse response = co_await race_bounds<async::HttpResponse>(
          async::async_request_streamed(executor, "GET", endpoint_.host, endpoint_.port,
                                        request_path_, "", std::move(out.headers), endpoint_.tls,
                                        std::move(out.options), reader->sink()),
          std::move(bounds), bounds_failure);
      status = response.status;
    } catch (...) {
      // Broken, refused or ended by shutdown: the loop decides.
    }
    // No stream offered, or no session for it any more.
    if (status == 405 || status == 404) co_return;
    if (lifetime_token_->is_cancelled()) co_return;
    // A stream that lasted starts the backoff over.
    if (http_clock::now() - started > max_stream_backoff) backoff = min_stream_backoff;
    try {
      Bounds waiting{time_point::max(), nullptr, lifetime_token_};
      co_await pause(backoff, std::move(waiting));
    } catch (...) {
      co_return;
    }
    backoff = std::min(backoff * 2, max_stream_backoff);
  }
}

}  // namespace orvane::mcp::detail
