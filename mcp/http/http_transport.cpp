// MCP over streamable HTTP: the transport's construction, its three ways of sending, the
// queue of posted messages and the shutdown. Request building, response reading, the
// streams and the session's end are in the files beside this one.
#include "mcp/http/http_transport.hpp"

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
#include "mcp/http/connection_config.hpp"
#include "mcp/http/http_transport_parts.hpp"
#include "runtime/bounded_wait.hpp"

namespace orvane::mcp::detail {

using namespace http_parts;

// With OAuth on, a 401 or 403 is answered by the authorizer and `attempt` made again (at
// most Authorizer::max_attempts challenges); `attempt` returns a fresh awaitable each time.
template <class Attempt>
asio::awaitable<json, asio::any_io_executor> HttpTransport::with_authorization(
    Attempt attempt, time_point deadline, std::shared_ptr<graph::CancelToken> caller_token) {
  for (int round = 1;; ++round) {
    std::optional<AuthorizationChallenge> challenge;
    try {
      co_return co_await attempt();
    } catch (AuthorizationChallenge& c) {
      challenge.emplace(std::move(c));
    }
    co_await authorizer_->handle_challenge(challenge->status,
                                           std::move(challenge->www_authenticate), deadline,
                                           caller_token, round, std::move(challenge->dpop_nonce));
  }
}

asio::awaitable<json, asio::any_io_executor> HttpTransport::do_exchange(
    json message, MessageHeaders stamped, time_point deadline,
    std::shared_ptr<graph::CancelToken> caller_token) {
  // The attempt owns the message: each POST after a challenge sends it again.
  return with_authorization(
      [this, message = std::move(message), stamped = std::move(stamped), deadline,
       caller_token]() mutable { return exchange_once(message, stamped, deadline, caller_token); },
      deadline, caller_token);
}

asio::awaitable<json, asio::any_io_executor> HttpTransport::do_notify(json message) {
  return with_authorization([this, message = std::move(message)] { return notify_once(message); },
                            time_point::max(), nullptr);
}

HttpTransport::HttpTransport(std::string url, MCPClientConfig config)
    : worker_(&client_shut_down_exception, config.executor),
      lifetime_token_(std::make_shared<graph::CancelToken>()),
      url_(std::move(url)) {
  endpoint_ = async::split_async_endpoint(url_);
  if (endpoint_.host.empty()) throw std::invalid_argument("MCP server URL has no host");
  request_path_ = request_path(endpoint_.path, config.path_as_given);
  detail::check_connection_config(config);
  config_ = std::move(config);
  if (config_.oauth.enabled)
    authorizer_ = std::make_shared<Authorizer>(url_, config_.oauth, authorizer_settings(config_));

  message_headers_.reserve(config_.headers.size() + 2);
  message_headers_.emplace_back("Content-Type", "application/json");
  message_headers_.emplace_back("Accept", "application/json, text/event-stream");
  stream_headers_.reserve(config_.headers.size() + 1);
  stream_headers_.emplace_back("Accept", "text/event-stream");
  for (const auto& header : config_.headers) {
    message_headers_.push_back(header);
    stream_headers_.push_back(header);
  }
  try {
    validate_headers(config_.headers);
  } catch (...) {
    fixed_headers_error_ = std::current_exception();
  }
  base_options_.timeout_ms = config_.timeout_ms;
  detail::apply_connection_config(config_, base_options_);
  base_options_.engine_executor = config_.executor;
  if (config_.executor) {
    pool_lease_.emplace(config_.executor);
    // A context destroyed first stops the session: nothing is sent there any more.
    worker_.on_context_gone([token = lifetime_token_] { token->cancel(); });
  } else {
    pool_lease_.emplace();
  }
}

HttpTransport::~HttpTransport() { shutdown(); }

// On a caller's executor the last owner may let go on the strand, or while the GET stream or
// posted messages are still there: the object outlives them.
struct HttpTransport::Deleter {
  void operator()(HttpTransport* session) const noexcept {
    if (session->worker_.on_caller_executor()) {
      session->shutdown();
      session->worker_.release_when_idle([session] { delete session; });
      return;
    }
    delete session;
  }
};

std::shared_ptr<HttpTransport> HttpTransport::open(std::string url, MCPClientConfig config) {
  return std::shared_ptr<HttpTransport>(new HttpTransport(std::move(url), std::move(config)),
                                        Deleter{});
}

asio::awaitable<json, asio::any_io_executor> HttpTransport::exchange(
    json request, time_point deadline, std::shared_ptr<graph::CancelToken> cancel) {
  // The POST runs from the caller's executor, and the engine completes it
  // straight there: two thread crossings per call, not four. It needs no
  // waiter (RequestStop), so any executor will do. The authorization's
  // waits want one thread for their handlers: with OAuth on, the worker.
  auto work = do_exchange(std::move(request), {}, deadline, std::move(cancel));
  if (authorizer_) work = worker_.submit(std::move(work));
  return work;
}

asio::awaitable<json, asio::any_io_executor> HttpTransport::exchange_stamped(
    detail::OutgoingRequest request, time_point deadline,
    std::shared_ptr<graph::CancelToken> cancel) {
  auto work = do_exchange(std::move(request.message), std::move(request.headers), deadline,
                          std::move(cancel));
  if (authorizer_) work = worker_.submit(std::move(work));
  return work;
}

asio::awaitable<void, asio::any_io_executor> HttpTransport::send(json message) {
  auto work = do_notify(std::move(message));
  if (authorizer_) work = worker_.submit(std::move(work));
  co_await std::move(work);
}

void HttpTransport::post(json message) {
  std::lock_guard lock(worker_.mutex());
  if (worker_.stopped()) return;
  worker_.start_locked();
  {
    std::lock_guard queue_lock(post_mutex_);
    if (posts_.size() >= max_queued_posts) return;
    posts_.push_back(std::move(message));
    if (post_senders_ >= max_posts_in_flight) return;
    ++post_senders_;
  }
  try {
    worker_.spawn(send_posts());
  } catch (...) {
    std::lock_guard queue_lock(post_mutex_);
    if (--post_senders_ == 0) posts_sent_.notify_all();
    throw;
  }
}

asio::awaitable<void, asio::any_io_executor> HttpTransport::send_posts() {
  for (;;) {
    json message;
    {
      std::lock_guard lock(post_mutex_);
      // After shutdown nothing more can go out: the rest is dropped at once.
      if (worker_.stopped()) posts_.clear();
      if (posts_.empty()) {
        if (--post_senders_ == 0) posts_sent_.notify_all();
        co_return;
      }
      message = std::move(posts_.front());
      posts_.pop_front();
    }
    try {
      co_await do_notify(std::move(message));
    } catch (...) {
      // An answer or a cancellation nobody waits for.
    }
  }
}

void HttpTransport::shutdown() {
  end_session();
  worker_.shutdown([token = lifetime_token_] { token->cancel(); });
  // The token may be cancelled from any thread: on an executor, calls in flight end now, not
  // only once the context runs the posted step.
  if (worker_.on_caller_executor()) lifetime_token_->cancel();
  // Every request of the session has been stopped (a call still finishing
  // keeps its own connection; only idle ones close).
  if (!pool_released_.exchange(true)) pool_lease_.reset();
}

void HttpTransport::check_open() const {
  if (worker_.stopped()) throw client_shut_down_error();
}

}  // namespace orvane::mcp::detail
