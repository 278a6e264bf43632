// MCP over streamable HTTP: one POST per message on the session's worker,
// answered with a JSON body or an event stream read as it arrives.
#include "mcp/http/http_session.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "mcp/http/connection_config.hpp"
#include "mcp/http/event_stream_reader.hpp"
#include "mcp/json_limits.hpp"
#include "runtime/bounded_wait.hpp"

namespace orvane::mcp::detail {
namespace {

using clock = std::chrono::steady_clock;

constexpr std::string_view not_found_hint =
    " \xE2\x80\x94 the server has no MCP endpoint at this path. Check the configured URL (a "
    "trailing '/mcp' is added automatically, so pass the server base like "
    "'http://host:8000' or the full 'http://host:8000/mcp').";

constexpr std::string_view expired_hint =
    " \xE2\x80\x94 the server no longer knows the MCP session.";

// Longest session id accepted from a server. The protocol sets no bound, but
// the id is echoed on every request.
constexpr std::size_t max_session_id_bytes = 1024;

// Largest JSON body kept whole. An event stream has no total bound: its
// framer bounds each line and event, and a long call may stream progress for
// as long as its timeout allows.
constexpr std::size_t max_json_body_bytes = async::RequestOptions{}.max_body_bytes;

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
// that answers `id`.
json answer_in_body(json body, std::int64_t id) {
  if (body.is_array()) {
    for (json& element : body) {
      if (is_answer_to(element, id)) return std::move(element);
    }
  } else if (!body.is_object() || !body.contains("method")) {
    return body;
  }
  throw_protocol("MCP HTTP response had no JSON-RPC response matching the request id");
}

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
  explicit ResponseReader(std::int64_t id) : id_(id), events_(id) {}

  async::ResponseSink sink() {
    auto self = shared_from_this();
    return async::ResponseSink{
        [self](const async::HttpResponse& head) { return self->on_head(head); },
        [self](std::string_view chunk) { return self->on_body(chunk); }};
  }

  std::int64_t id() const noexcept { return id_; }
  bool event_stream() const noexcept { return event_stream_; }
  std::string& body() noexcept { return body_; }

  // The matching response after the stream ended or was stopped.
  json take_event_response() { return events_.take_response(); }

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

HttpSession::HttpSession(std::string url, MCPClientConfig config)
    : lifetime_token_(std::make_shared<graph::CancelToken>()), url_(std::move(url)) {
  endpoint_ = async::split_async_endpoint(url_);
  if (endpoint_.host.empty()) throw std::invalid_argument("MCP server URL has no host");
  request_path_ = request_path(endpoint_.path);
  detail::check_connection_config(config);
  config_ = std::move(config);
}

HttpSession::~HttpSession() { shutdown(); }

TransportCapabilities HttpSession::capabilities() const { return TransportCapabilities{}; }

asio::awaitable<json, asio::any_io_executor> HttpSession::exchange(
    json request, time_point deadline, std::shared_ptr<graph::CancelToken> cancel) {
  co_return co_await worker_.submit(do_exchange(std::move(request), deadline, std::move(cancel)));
}

asio::awaitable<void, asio::any_io_executor> HttpSession::notify(json message) {
  co_await worker_.submit(do_notify(std::move(message)));
}

void HttpSession::negotiated_version(const std::string& version) {
  std::lock_guard lock(state_mutex_);
  protocol_version_ = version;
}

void HttpSession::reset() {
  std::lock_guard lock(state_mutex_);
  session_id_.clear();
  protocol_version_.clear();
}

void HttpSession::shutdown() {
  worker_.shutdown([token = lifetime_token_] { token->cancel(); });
  // The worker is joined: no request of this session is in flight any more.
  if (!pool_released_.exchange(true)) pool_lease_.reset();
}

void HttpSession::check_open() const {
  if (worker_.stopped()) throw client_shut_down_error();
}

async::HeaderList HttpSession::build_headers(bool& carried_session) {
  check_open();
  async::HeaderList headers;
  decltype(config_.header_provider) provider;
  {
    std::lock_guard lock(state_mutex_);
    headers.reserve(config_.headers.size() + 4);
    headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("Accept", "application/json, text/event-stream");
    headers.insert(headers.end(), config_.headers.begin(), config_.headers.end());
    carried_session = !session_id_.empty();
    if (carried_session) headers.emplace_back("Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty()) headers.emplace_back("MCP-Protocol-Version", protocol_version_);
    provider = config_.header_provider;
  }
  if (provider) {
    auto provided = provider();
    headers.insert(headers.end(), std::make_move_iterator(provided.begin()),
                   std::make_move_iterator(provided.end()));
  }
  check_open();
  validate_headers(headers);
  return headers;
}

std::string HttpSession::status_message(int status, const std::string& body,
                                        std::string_view hint) const {
  std::string message = "MCP error (HTTP " + std::to_string(status) + ") for " +
                        (endpoint_.tls ? "https://" : "http://") + endpoint_.host + ":" +
                        endpoint_.port + request_path_ + ": " + body;
  message += hint;
  return message;
}

asio::awaitable<json, asio::any_io_executor> HttpSession::do_exchange(
    json message, time_point deadline, std::shared_ptr<graph::CancelToken> caller_token) {
  check_open();
  const std::int64_t id = message.at("id").get<std::int64_t>();
  bool carried_session = false;
  async::HeaderList headers = build_headers(carried_session);
  const std::string body = message.dump(-1);

  async::RequestOptions options;
  options.timeout_ms = config_.timeout_ms;
  detail::apply_connection_config(config_, options);
  // The reader bounds what it keeps: a JSON body whole, an event stream per event.
  options.max_body_bytes = std::numeric_limits<std::size_t>::max();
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

  auto reader = std::make_shared<ResponseReader>(id);
  const auto executor = co_await asio::this_coro::executor;
  async::HttpResponse response;
  std::exception_ptr failure;
  try {
    // Built before the co_await: g++ 12 may destroy a braced temporary in a
    // co_await expression twice.
    Bounds bounds{deadline, caller_token, lifetime_token_};
    response = co_await race_bounds<async::HttpResponse>(
        async::async_post_streamed(executor, endpoint_.host, endpoint_.port, request_path_, body,
                                   std::move(headers), endpoint_.tls, options, reader->sink()),
        std::move(bounds), bounds_failure);
  } catch (...) {
    // The post's own failure, a bound (whose error throw_request_failure
    // passes on unless shutdown or the caller's cancellation explains it),
    // or the race's await, which fails once the awaiting coroutine is
    // cancelled.
    failure = std::current_exception();
  }
  if (failure) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    throw_request_failure(failure, state.cancelled() != asio::cancellation_type::none,
                          deadline_governs, caller_token);
  }
  check_open();
  co_return answer_from(response, *reader, message, carried_session);
}

json HttpSession::answer_from(const async::HttpResponse& response, ResponseReader& reader,
                              json& request, bool carried_session) {
  // Error answers may carry the session id too.
  if (const std::string_view session = response.get_header("Mcp-Session-Id"); !session.empty()) {
    check_session_id(session);
    std::lock_guard lock(state_mutex_);
    session_id_.assign(session);
  }
  if (response.status != 200) {
    // A 404 to a request in a session means that the session is gone, not
    // that the URL is wrong.
    if (response.status == 404 && carried_session) {
      throw SessionExpiredError(status_message(response.status, reader.body(), expired_hint),
                                std::move(request));
    }
    throw MCPTransportError(
        MCPFailure::HttpStatus,
        status_message(response.status, reader.body(),
                       response.status == 404 ? not_found_hint : std::string_view()),
        response.status);
  }
  if (reader.event_stream()) return reader.take_event_response();
  json answer;
  try {
    answer = parse_json_bounded(reader.body());
  } catch (const json::parse_error& e) {
    throw_protocol(std::string("MCP HTTP response JSON: ") + e.what());
  }
  return answer_in_body(std::move(answer), reader.id());
}

void HttpSession::throw_request_failure(const std::exception_ptr& failure, bool cancelled,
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

asio::awaitable<json, asio::any_io_executor> HttpSession::do_notify(json message) {
  bool carried_session = false;
  async::HeaderList headers = build_headers(carried_session);
  const std::string body = message.dump(-1);
  async::RequestOptions options;
  options.timeout_ms = config_.timeout_ms;
  detail::apply_connection_config(config_, options);

  auto error_body = std::make_shared<std::string>();
  const auto executor = co_await asio::this_coro::executor;
  const std::shared_ptr<graph::CancelToken> no_token;
  async::HttpResponse response;
  try {
    // Only shutdown bounds a notification: its bound reads Closed.
    Bounds bounds{time_point::max(), no_token, lifetime_token_};
    response = co_await race_bounds<async::HttpResponse>(
        async::async_post_streamed(executor, endpoint_.host, endpoint_.port, request_path_, body,
                                   std::move(headers), endpoint_.tls, options,
                                   notification_sink(error_body)),
        std::move(bounds), bounds_failure);
  } catch (const std::system_error& e) {
    throw transport_failure("MCP HTTP notification: ", e, false);
  }
  check_open();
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
