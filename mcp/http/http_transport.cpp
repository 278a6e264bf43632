// MCP over streamable HTTP: one POST per message on the session's worker,
// answered with a JSON body or an event stream read as it arrives.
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
#include "mcp/http/event_stream_reader.hpp"
#include "mcp/session/json_limits.hpp"
#include "runtime/bounded_wait.hpp"

namespace orvane::mcp::detail {
namespace {

using clock = std::chrono::steady_clock;

constexpr std::string_view not_found_hint =
    " \xE2\x80\x94 the server has no MCP endpoint at this path. Check the configured URL (a "
    "trailing '/mcp' is added automatically, so pass the server base like "
    "'http://host:8000' or the full 'http://host:8000/mcp').";

constexpr std::string_view not_found_as_given_hint =
    " \xE2\x80\x94 the server has no MCP endpoint at this path. Check the URL: requests go to "
    "its path exactly as given.";

constexpr std::string_view expired_hint =
    " \xE2\x80\x94 the server no longer knows the MCP session.";

// Longest session id accepted from a server. The protocol sets no bound, but
// the id is echoed on every request.
constexpr std::size_t max_session_id_bytes = 1024;

// Largest JSON body kept whole. An event stream has no total bound: its
// framer bounds each line and event, and a long call may stream progress for
// as long as its timeout allows.
const std::size_t max_json_body_bytes = async::RequestOptions{}.max_body_bytes;

[[noreturn]] void throw_protocol(std::string message) {
  throw MCPTransportError(MCPFailure::Protocol, std::move(message), 0);
}

// Whether a Content-Type names the media type `wanted` (given in lower
// case): type and subtype compared case-insensitively, without parameters
// and surrounding blanks.
bool is_media_type(std::string_view content_type, std::string_view wanted) {
  content_type = content_type.substr(0, content_type.find(';'));
  const auto first = content_type.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  content_type = content_type.substr(first, content_type.find_last_not_of(" \t") - first + 1);
  return std::equal(content_type.begin(), content_type.end(), wanted.begin(), wanted.end(),
                    [](char c, char lower) {
                      return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == lower;
                    });
}

// Visible ASCII only (the protocol's rule), and a sane length. Anything else
// fails the call that received it and is never stored or sent back.
void check_session_id(std::string_view session) {
  const bool visible =
      std::all_of(session.begin(), session.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
  if (visible && session.size() <= max_session_id_bytes) return;
  throw_protocol("MCP HTTP response carries an invalid Mcp-Session-Id (" +
                 std::to_string(session.size()) + " bytes): \"" + escaped_for_message(session) +
                 "\"");
}

// A message that answers request `id`: an object without a "method" (a
// request or notification is never an answer).
bool is_answer_to(const json& message, std::int64_t id) {
  if (!message.is_object() || message.contains("method")) return false;
  const auto found = message.find("id");
  return found != message.end() && found->is_number_integer() && *found == json(id);
}

// The answer in a whole JSON body: a single response is returned as it is
// (its envelope and id are checked by the caller); in a batch, the element
// that answers `id`. Every other message goes to the dispatcher.
json answer_in_body(json body, std::int64_t id, Dispatcher& dispatcher) {
  if (body.is_array()) {
    std::optional<json> answer;
    for (json& element : body) {
      if (!answer && is_answer_to(element, id)) {
        answer.emplace(std::move(element));
      } else {
        dispatcher.deliver(std::move(element));
      }
    }
    if (answer) return std::move(*answer);
  } else if (!body.is_object() || !body.contains("method")) {
    return body;
  } else {
    dispatcher.deliver(std::move(body));
  }
  throw_protocol("MCP HTTP response had no JSON-RPC response matching the request id");
}

asio::awaitable<void, asio::any_io_executor> wait_on(std::shared_ptr<asio::steady_timer> timer) {
  co_await timer->async_wait(asio::use_awaitable_t<asio::any_io_executor>());
}

// A 401 or 403 for the authorizer to answer before the message goes again.
struct AuthChallenge {
  int status;
  std::string www_authenticate;  // every such field, joined with ", "
  std::string dpop_nonce;
};

// The answer to one request, routed by the dispatcher from an event stream.
struct AnswerSlot {
  std::mutex mutex;
  std::optional<json> answer;
};

// The stop of a request that either token ends: the engine's request is
// cancelled straight from the cancelling thread, with no waiter racing it.
class RequestStop {
 public:
  RequestStop(const std::shared_ptr<graph::CancelToken>& caller,
              const std::shared_ptr<graph::CancelToken>& lifetime) {
    if (!caller) {
      token_ = lifetime->get_stop_token();
      return;
    }
    source_ = std::stop_source();
    on_caller_.emplace(caller->get_stop_token(), Stop{&source_});
    on_lifetime_.emplace(lifetime->get_stop_token(), Stop{&source_});
    token_ = source_.get_token();
  }
  RequestStop(const RequestStop&) = delete;
  RequestStop& operator=(const RequestStop&) = delete;

  std::stop_token token() const { return token_; }

 private:
  struct Stop {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_{std::nostopstate};
  std::stop_token token_;
  std::optional<std::stop_callback<Stop>> on_caller_;
  std::optional<std::stop_callback<Stop>> on_lifetime_;
};

// Ends a notification's request at its head when it succeeded: its body is
// never read, and a stream left open must not hold the call.
async::ResponseSink notification_sink(std::shared_ptr<std::string> body) {
  auto accepted = std::make_shared<bool>(false);
  return async::ResponseSink{[accepted](const async::HttpResponse& head) {
                               *accepted = head.status >= 200 && head.status <= 299;
                               return !*accepted;
                             },
                             [body](std::string_view chunk) {
                               body->append(chunk);
                               return true;
                             }};
}

}  // namespace

// Reads one response while it arrives, on an engine thread. An event stream
// is framed as it comes and ends the request once the answer to `id` is in,
// since a server may keep the stream open for later messages; any other body
// is kept whole, up to max_json_body_bytes.
class ResponseReader : public std::enable_shared_from_this<ResponseReader> {
 public:
  ResponseReader(std::int64_t id, std::shared_ptr<Dispatcher> dispatcher)
      : id_(id),
        events_(id >= 0 ? std::optional<std::int64_t>(id) : std::nullopt, std::move(dispatcher)) {}

  // The call drops its sink before it completes, and the awaiting frame
  // holds the reader until then: a plain pointer keeps the sink small.
  async::ResponseSink sink() {
    return async::ResponseSink{[this](const async::HttpResponse& head) { return on_head(head); },
                               [this](std::string_view chunk) { return on_body(chunk); }};
  }

  std::int64_t id() const noexcept { return id_; }
  bool event_stream() const noexcept { return event_stream_; }
  std::string& body() noexcept { return body_; }

  EventStreamReader& events() noexcept { return events_; }

 private:
  bool on_head(const async::HttpResponse& head) {
    event_stream_ =
        head.status == 200 && is_media_type(head.get_header("Content-Type"), "text/event-stream");
    return true;
  }

  bool on_body(std::string_view chunk) {
    if (event_stream_) return events_.feed(chunk);
    // Thrown here, the error ends the request and becomes the call's.
    if (chunk.size() > max_json_body_bytes - body_.size()) {
      throw_protocol("MCP HTTP JSON response body exceeds " + std::to_string(max_json_body_bytes) +
                     " bytes");
    }
    body_.append(chunk);
    return true;
  }

  std::int64_t id_;
  bool event_stream_ = false;
  std::string body_;
  EventStreamReader events_;
};

HttpTransport::HttpTransport(std::string url, MCPClientConfig config)
    : lifetime_token_(std::make_shared<graph::CancelToken>()), url_(std::move(url)) {
  endpoint_ = async::split_async_endpoint(url_);
  if (endpoint_.host.empty()) throw std::invalid_argument("MCP server URL has no host");
  request_path_ = request_path(endpoint_.path, config.path_as_given);
  detail::check_connection_config(config);
  config_ = std::move(config);
  if (config_.oauth.enabled)
    authorizer_ = std::make_shared<Authorizer>(url_, config_.oauth, config_);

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
}

HttpTransport::PreparedRequest HttpTransport::prepare_unauthorized(RequestKind kind,
                                                                   std::string_view last_event_id,
                                                                   const MessageHeaders* stamped) {
  check_open();
  if (fixed_headers_error_) std::rethrow_exception(fixed_headers_error_);
  const bool message = kind == RequestKind::Request || kind == RequestKind::Notification;
  PreparedRequest out;
  out.options = base_options_;
  switch (kind) {
    case RequestKind::Request:
    case RequestKind::Resume:
      // The reader bounds what it keeps: a JSON body whole, an event stream per event.
      out.options.max_body_bytes = std::numeric_limits<std::size_t>::max();
      break;
    case RequestKind::Stream:
      out.options.timeout_ms = 0;  // the stream lasts as long as the session
      out.options.max_body_bytes = std::numeric_limits<std::size_t>::max();
      break;
    case RequestKind::End:
      out.options.timeout_ms = delete_timeout.count();
      break;
    case RequestKind::Notification:
      break;
  }
  const async::HeaderList& fixed = message ? message_headers_ : stream_headers_;
  decltype(config_.header_provider) provider;
  {
    std::lock_guard lock(state_mutex_);
    out.headers.reserve(fixed.size() + 4);
    out.headers.insert(out.headers.end(), fixed.begin(), fixed.end());
    out.carried_session = !session_id_.empty();
    if (out.carried_session) out.headers.emplace_back("Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty())
      out.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
    if (config_.header_provider) provider = config_.header_provider;
  }
  if (provider) {
    auto provided = provider();
    out.headers.insert(out.headers.end(), std::make_move_iterator(provided.begin()),
                       std::make_move_iterator(provided.end()));
  }
  if (stamped) out.headers.insert(out.headers.end(), stamped->begin(), stamped->end());
  if (!last_event_id.empty()) out.headers.emplace_back("Last-Event-ID", last_event_id);
  check_open();
  // The fixed part was checked once; what came from the server or the
  // provider is checked on every request.
  validate_headers(out.headers, fixed.size());
  return out;
}

asio::awaitable<HttpTransport::PreparedRequest, asio::any_io_executor> HttpTransport::prepare(
    RequestKind kind, time_point deadline, std::shared_ptr<graph::CancelToken> caller_token,
    std::string_view last_event_id, const MessageHeaders* stamped) {
  PreparedRequest out = prepare_unauthorized(kind, last_event_id, stamped);
  const char* method = kind == RequestKind::End                                     ? "DELETE"
                       : kind == RequestKind::Stream || kind == RequestKind::Resume ? "GET"
                                                                                    : "POST";
  if (authorizer_) co_await authorize(out.headers, method, deadline, std::move(caller_token));
  co_return out;
}

asio::awaitable<void, asio::any_io_executor> HttpTransport::authorize(
    async::HeaderList& headers, std::string method, time_point deadline,
    std::shared_ptr<graph::CancelToken> caller_token) {
  if (!authorizer_) co_return;
  // A DPoP proof names the URL requested, whose path may have had "/mcp" completed.
  const std::size_t scheme_end = url_.find("//");
  std::string target =
      url_.substr(0, url_.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 2));
  target += request_path_;
  async::HeaderList added = co_await authorizer_->authorization_headers(
      std::move(method), std::move(target), deadline, std::move(caller_token));
  headers.insert(headers.end(), std::make_move_iterator(added.begin()),
                 std::make_move_iterator(added.end()));
}

void HttpTransport::check_challenge(const async::HttpResponse& response) const {
  if (!authorizer_ || (response.status != 401 && response.status != 403)) return;
  AuthChallenge challenge{response.status, {}, std::string(response.get_header("dpop-nonce"))};
  for (const auto& [name, value] : response.headers) {
    if (name != "www-authenticate") continue;
    if (!challenge.www_authenticate.empty()) challenge.www_authenticate += ", ";
    challenge.www_authenticate += value;
  }
  throw challenge;
}

asio::awaitable<json, asio::any_io_executor> HttpTransport::do_exchange(
    json message, MessageHeaders stamped, time_point deadline,
    std::shared_ptr<graph::CancelToken> caller_token) {
  for (int attempt = 1;; ++attempt) {
    std::optional<AuthChallenge> challenge;
    try {
      co_return co_await exchange_once(message, stamped, deadline, caller_token);
    } catch (AuthChallenge& c) {
      challenge.emplace(std::move(c));
    }
    co_await authorizer_->handle_challenge(challenge->status,
                                           std::move(challenge->www_authenticate), deadline,
                                           caller_token, attempt, std::move(challenge->dpop_nonce));
  }
}

asio::awaitable<json, asio::any_io_executor> HttpTransport::do_notify(json message) {
  for (int attempt = 1;; ++attempt) {
    std::optional<AuthChallenge> challenge;
    try {
      co_return co_await notify_once(message);
    } catch (AuthChallenge& c) {
      challenge.emplace(std::move(c));
    }
    co_await authorizer_->handle_challenge(
        challenge->status, std::move(challenge->www_authenticate), time_point::max(), nullptr,
        attempt, std::move(challenge->dpop_nonce));
  }
}

HttpTransport::~HttpTransport() { shutdown(); }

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
    asio::co_spawn(worker_.get_executor(), send_posts(), asio::detached);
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

void HttpTransport::listen() {
  std::lock_guard lock(worker_.mutex());
  if (worker_.stopped() || listening_.exchange(true)) return;
  worker_.start_locked();
  asio::co_spawn(worker_.get_executor(), run_get_stream(), asio::detached);
}

void HttpTransport::negotiated_version(const std::string& version) {
  std::lock_guard lock(state_mutex_);
  protocol_version_ = version;
}

void HttpTransport::reset() {
  std::lock_guard lock(state_mutex_);
  session_id_.clear();
  protocol_version_.clear();
}

void HttpTransport::end_session() {
  if (!ended_.exchange(true) && !worker_.stopped() && !worker_.on_worker_thread()) {
    // The cancellations of the calls given up belong to the session: before its end.
    await_posts_sent(posts_drain_timeout);
    send_delete();
  }
}

void HttpTransport::shutdown() {
  end_session();
  worker_.shutdown([token = lifetime_token_] { token->cancel(); });
  // Every request of the session has been stopped (a call still finishing
  // keeps its own connection; only idle ones close).
  if (!pool_released_.exchange(true)) pool_lease_.reset();
}

void HttpTransport::check_open() const {
  if (worker_.stopped()) throw client_shut_down_error();
}

std::string HttpTransport::status_message(int status, const std::string& body,
                                          std::string_view hint) const {
  std::string message = "MCP error (HTTP " + std::to_string(status) + ") for " +
                        (endpoint_.tls ? "https://" : "http://") + endpoint_.host + ":" +
                        endpoint_.port + request_path_ + ": " + body;
  message += hint;
  return message;
}

asio::awaitable<json, asio::any_io_executor> HttpTransport::exchange_once(
    json& message, const MessageHeaders& stamped, time_point deadline,
    std::shared_ptr<graph::CancelToken> caller_token) {
  check_open();
  const std::int64_t id = message.at("id").get<std::int64_t>();
  PreparedRequest out =
      co_await prepare(RequestKind::Request, deadline, caller_token, {}, &stamped);
  const bool carried_session = out.carried_session;
  async::RequestOptions& options = out.options;
  const std::string body = message.dump(-1);
  bool deadline_governs = false;
  if (deadline != time_point::max()) {
    const auto left = deadline - clock::now();
    // Less than a millisecond cannot carry a request: the deadline counts as
    // spent, rather than as a waiter that ended early.
    if (left < std::chrono::milliseconds(1))
      throw_bounds_failure(std::min(deadline, clock::now()), caller_token, nullptr);
    // Rounded up, so that the engine's timer never fires before the caller's
    // deadline: when it fires, that deadline has passed.
    const std::int64_t left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (options.timeout_ms <= 0 || left_ms <= options.timeout_ms) {
      options.timeout_ms = left_ms;
      deadline_governs = true;
    }
  }

  // The dispatcher routes the answer here from an event stream, and every
  // other message of the body where it belongs.
  std::shared_ptr<Dispatcher> dispatcher = dispatcher_;
  auto slot = std::make_shared<AnswerSlot>();
  dispatcher->expect(id, [slot](json answer) {
    std::lock_guard lock(slot->mutex);
    slot->answer.emplace(std::move(answer));
  });
  struct Forget {
    Dispatcher& dispatcher;
    std::int64_t id;
    ~Forget() { dispatcher.forget(id); }
  } forget{*dispatcher, id};
  auto reader = std::make_shared<ResponseReader>(id, dispatcher);
  const auto executor = co_await asio::this_coro::executor;
  async::HttpResponse response;
  std::exception_ptr failure;
  try {
    // The engine's own timer ends the request at the deadline (it set
    // options.timeout_ms above) and the tokens stop it: nothing races it.
    RequestStop stop(caller_token, lifetime_token_);
    options.stop = stop.token();
    response = co_await async::async_post_streamed(
        executor, endpoint_.host, endpoint_.port, request_path_, body, std::move(out.headers),
        endpoint_.tls, std::move(options), reader->sink());
  } catch (...) {
    // The post's own failure, or its cancellation by a token or by the
    // awaiting coroutine's cancellation: throw_request_failure words it.
    failure = std::current_exception();
  }
  const auto answered = [slot] {
    std::lock_guard lock(slot->mutex);
    return slot->answer.has_value();
  };
  // A stream that broke after an event with an id can be resumed; any other
  // failure is the call's.
  bool broken_stream = false;
  if (failure) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    const bool bounded = state.cancelled() != asio::cancellation_type::none ||
                         lifetime_token_->is_cancelled() ||
                         (caller_token && caller_token->is_cancelled()) || clock::now() >= deadline;
    broken_stream = !bounded && reader->event_stream() &&
                    !reader->events().last_event_id().empty() && !answered();
    if (!broken_stream) {
      throw_request_failure(failure, state.cancelled() != asio::cancellation_type::none,
                            deadline_governs, caller_token);
    }
  }
  check_open();
  if (!broken_stream) {
    std::optional<json> answer = answer_from(response, *reader, message, carried_session);
    if (answer) co_return std::move(*answer);
    if (answered()) {
      std::lock_guard lock(slot->mutex);
      co_return std::move(*slot->answer);
    }
  }
  // The event stream ended or broke before the answer: resume it.
  EventStreamReader& events = reader->events();
  if (events.last_event_id().empty()) {
    throw_protocol("MCP SSE response had no JSON-RPC response matching the request id");
  }
  std::function<bool()> answer_in = answered;
  // Resumption waits and races its GETs: on the worker, one thread for its handlers.
  auto resumption = resume_stream(id, events.last_event_id(), events.retry_ms(),
                                  std::move(answer_in), deadline, caller_token);
  if (!worker_.on_worker_thread()) resumption = worker_.submit(std::move(resumption));
  co_await std::move(resumption);
  std::lock_guard lock(slot->mutex);
  co_return std::move(*slot->answer);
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
    if (deadline != time_point::max() && clock::now() + delay >= deadline) break;
    // Named, not braced in the co_await: g++ 12 may destroy such a temporary twice.
    Bounds waiting{deadline, caller_token, lifetime_token_};
    co_await pause(delay, std::move(waiting));

    PreparedRequest out =
        co_await prepare(RequestKind::Resume, deadline, caller_token, last_event_id);
    async::RequestOptions& options = out.options;
    if (deadline != time_point::max()) {
      const std::int64_t left_ms =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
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
      if (clock::now() >= deadline) throw deadline_elapsed_error();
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
    const auto started = clock::now();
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
    if (clock::now() - started > max_stream_backoff) backoff = min_stream_backoff;
    try {
      Bounds waiting{time_point::max(), nullptr, lifetime_token_};
      co_await pause(backoff, std::move(waiting));
    } catch (...) {
      co_return;
    }
    backoff = std::min(backoff * 2, max_stream_backoff);
  }
}

void HttpTransport::await_posts_sent(std::chrono::milliseconds bound) {
  std::unique_lock lock(post_mutex_);
  posts_sent_.wait_for(lock, bound, [this] { return posts_.empty() && post_senders_ == 0; });
}

void HttpTransport::send_delete() {
  std::string session;
  {
    std::lock_guard lock(state_mutex_);
    session = session_id_;
  }
  if (session.empty()) return;
  // On this thread, bounded by its own timeout (the token's renewal by the
  // same span): the server's answer changes nothing.
  asio::io_context context(1);
  auto end_session = [this]() -> asio::awaitable<void, asio::any_io_executor> {
    PreparedRequest out =
        co_await prepare(RequestKind::End, deadline_after(delete_timeout), nullptr);
    const auto executor = co_await asio::this_coro::executor;
    co_await async::async_request(executor, "DELETE", endpoint_.host, endpoint_.port, request_path_,
                                  "", std::move(out.headers), endpoint_.tls,
                                  std::move(out.options));
  };
  asio::co_spawn(context, end_session(), [](std::exception_ptr) {});
  context.run();
}

std::optional<json> HttpTransport::answer_from(const async::HttpResponse& response,
                                               ResponseReader& reader, json& request,
                                               bool carried_session) {
  // Error answers may carry the session id too.
  if (const std::string_view session = response.get_header("Mcp-Session-Id"); !session.empty()) {
    check_session_id(session);
    std::lock_guard lock(state_mutex_);
    session_id_.assign(session);
  }
  check_challenge(response);
  if (response.status != 200) {
    // A 404 to a request in a session means that the session is gone, not
    // that the URL is wrong.
    if (response.status == 404 && carried_session) {
      throw SessionExpiredError(status_message(response.status, reader.body(), expired_hint),
                                std::move(request));
    }
    throw MCPTransportError(MCPFailure::HttpStatus,
                            status_message(response.status, reader.body(),
                                           response.status != 404  ? std::string_view()
                                           : config_.path_as_given ? not_found_as_given_hint
                                                                   : not_found_hint),
                            response.status);
  }
  if (reader.event_stream()) {
    // The answer, if any, came through the dispatcher.
    reader.events().finish();
    return std::nullopt;
  }
  json answer;
  try {
    answer = parse_json_bounded(reader.body());
  } catch (const json::parse_error& e) {
    throw_protocol(std::string("MCP HTTP response JSON: ") + e.what());
  }
  return answer_in_body(std::move(answer), reader.id(), *dispatcher_);
}

void HttpTransport::throw_request_failure(const std::exception_ptr& failure, bool cancelled,
                                          bool deadline_governs,
                                          const std::shared_ptr<graph::CancelToken>& caller_token) {
  // Shutdown first, then what the caller did; whichever timer fired first,
  // the caller's deadline reads as that deadline.
  if (lifetime_token_->is_cancelled()) throw client_shut_down_error();
  if (cancelled || (caller_token && caller_token->is_cancelled())) throw cancelled_error();
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    if (deadline_governs && e.code() == std::error_code(ETIMEDOUT, std::system_category()))
      throw deadline_elapsed_error();
    throw transport_failure("MCP HTTP request failed: ", e, false);
  }
}

asio::awaitable<json, asio::any_io_executor> HttpTransport::notify_once(const json& message) {
  PreparedRequest out = co_await prepare(RequestKind::Notification, time_point::max(), nullptr);
  const std::string body = message.dump(-1);

  auto error_body = std::make_shared<std::string>();
  const auto executor = co_await asio::this_coro::executor;
  async::HttpResponse response;
  try {
    // Only shutdown bounds a notification: its end reads Closed.
    out.options.stop = lifetime_token_->get_stop_token();
    response = co_await async::async_post_streamed(
        executor, endpoint_.host, endpoint_.port, request_path_, body, std::move(out.headers),
        endpoint_.tls, std::move(out.options), notification_sink(error_body));
  } catch (const std::system_error& e) {
    if (lifetime_token_->is_cancelled()) throw client_shut_down_error();
    throw transport_failure("MCP HTTP notification: ", e, false);
  }
  check_open();
  check_challenge(response);
  if (response.status < 200 || response.status > 299) {
    // One wording for every notification: its text is part of the error
    // contract, though "initialized" is only the first one sent.
    throw MCPTransportError(MCPFailure::HttpStatus,
                            "MCP initialize notification returned HTTP " +
                                std::to_string(response.status) + ": " + *error_body,
                            response.status);
  }
  co_return json();
}

}  // namespace orvane::mcp::detail
