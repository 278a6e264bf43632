// MCP over streamable HTTP: one POST per message on the session's worker,
// answered with a JSON body or an event stream read as it arrives.
#include "mcp/http/http_session.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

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

[[noreturn]] void throw_protocol(std::string message) {
  throw MCPTransportError(MCPFailure::Protocol, std::move(message), 0);
}

// Reads one response while it arrives, on an engine thread. An event stream
// is framed as it comes and ends the request once the answer to `id` is in,
// since a server may keep the stream open for later messages; any other body
// is kept whole.
class ResponseReader : public std::enable_shared_from_this<ResponseReader> {
 public:
  explicit ResponseReader(int id) : events_(id) {}

  async::ResponseSink sink() {
    auto self = shared_from_this();
    return async::ResponseSink{
        [self](const async::HttpResponse& head) { return self->on_head(head); },
        [self](std::string_view chunk) { return self->on_body(chunk); }};
  }

  bool event_stream() const noexcept { return event_stream_; }
  std::string& body() noexcept { return body_; }

  // The matching response after the stream ended or was stopped.
  json take_event_response() { return events_.take_response(); }

 private:
  bool on_head(const async::HttpResponse& head) {
    event_stream_ =
        head.status == 200 &&
        head.get_header("Content-Type").find("text/event-stream") != std::string_view::npos;
    return true;
  }

  bool on_body(std::string_view chunk) {
    if (!event_stream_) {
      body_.append(chunk);
      return true;
    }
    return events_.feed(chunk);
  }

  bool event_stream_ = false;
  std::string body_;
  EventStreamReader events_;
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
}

void HttpSession::check_open() const {
  if (worker_.stopped()) throw client_shut_down_error();
}

async::HeaderList HttpSession::build_headers() {
  check_open();
  async::HeaderList headers;
  decltype(config_.header_provider) provider;
  {
    std::lock_guard lock(state_mutex_);
    headers.reserve(config_.headers.size() + 4);
    headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("Accept", "application/json, text/event-stream");
    headers.insert(headers.end(), config_.headers.begin(), config_.headers.end());
    if (!session_id_.empty()) headers.emplace_back("Mcp-Session-Id", session_id_);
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

std::string HttpSession::status_message(int status, const std::string& body) const {
  std::string message = "MCP error (HTTP " + std::to_string(status) + ") for " +
                        (endpoint_.tls ? "https://" : "http://") + endpoint_.host + ":" +
                        endpoint_.port + request_path_ + ": " + body;
  if (status == 404) message += not_found_hint;
  return message;
}

asio::awaitable<json, asio::any_io_executor> HttpSession::do_exchange(
    json message, time_point deadline, std::shared_ptr<graph::CancelToken> caller_token) {
  check_open();
  const int id = message.at("id").get<int>();
  async::HeaderList headers = build_headers();
  const std::string body = message.dump(-1);

  async::RequestOptions options;
  options.timeout_ms = config_.timeout_ms;
  detail::apply_connection_config(config_, options);
  if (deadline != time_point::max()) {
    const auto left = deadline - clock::now();
    // Less than a millisecond cannot carry a request: the deadline counts as
    // spent, rather than as a waiter that ended early.
    if (left < std::chrono::milliseconds(1))
      throw_bounds_failure(std::min(deadline, clock::now()), caller_token, nullptr);
    const std::int64_t left_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (left_ms < options.timeout_ms || options.timeout_ms <= 0) options.timeout_ms = left_ms;
  }

  auto reader = std::make_shared<ResponseReader>(id);
  const auto executor = co_await asio::this_coro::executor;
  async::HttpResponse response;
  try {
    // Built before the co_await: g++ 12 may destroy a braced temporary in a
    // co_await expression twice.
    Bounds bounds{deadline, caller_token, lifetime_token_};
    auto outcome = co_await race_bounds<async::HttpResponse>(
        capture_result<async::HttpResponse>(async::async_post_streamed(
            executor, endpoint_.host, endpoint_.port, request_path_, body, std::move(headers),
            endpoint_.tls, options, reader->sink())),
        std::move(bounds));
    if (outcome.index() == 1) throw_bounds_failure(deadline, caller_token, lifetime_token_);
    CapturedResult<async::HttpResponse>& captured = std::get<0>(outcome);
    if (captured.error) std::rethrow_exception(captured.error);
    response = std::move(*captured.value);
  } catch (const std::system_error& e) {
    throw transport_failure("MCP HTTP request failed: ", e, false);
  }
  check_open();

  // Error answers may carry the session id too.
  if (const std::string_view session = response.get_header("Mcp-Session-Id"); !session.empty()) {
    std::lock_guard lock(state_mutex_);
    session_id_.assign(session);
  }
  if (response.status != 200) {
    throw MCPTransportError(MCPFailure::HttpStatus, status_message(response.status, reader->body()),
                            response.status);
  }
  if (reader->event_stream()) co_return reader->take_event_response();
  try {
    co_return parse_json_bounded(reader->body());
  } catch (const json::parse_error& e) {
    throw_protocol(std::string("MCP HTTP response JSON: ") + e.what());
  }
}

asio::awaitable<json, asio::any_io_executor> HttpSession::do_notify(json message) {
  async::HeaderList headers = build_headers();
  const std::string body = message.dump(-1);
  async::RequestOptions options;
  options.timeout_ms = config_.timeout_ms;
  detail::apply_connection_config(config_, options);

  auto error_body = std::make_shared<std::string>();
  const auto executor = co_await asio::this_coro::executor;
  const std::shared_ptr<graph::CancelToken> no_token;
  async::HttpResponse response;
  try {
    Bounds bounds{time_point::max(), no_token, lifetime_token_};
    auto outcome = co_await race_bounds<async::HttpResponse>(
        capture_result<async::HttpResponse>(async::async_post_streamed(
            executor, endpoint_.host, endpoint_.port, request_path_, body, std::move(headers),
            endpoint_.tls, options, notification_sink(error_body))),
        std::move(bounds));
    if (outcome.index() == 1) throw client_shut_down_error();
    CapturedResult<async::HttpResponse>& captured = std::get<0>(outcome);
    if (captured.error) std::rethrow_exception(captured.error);
    response = std::move(*captured.value);
  } catch (const std::system_error& e) {
    throw transport_failure("MCP HTTP notification: ", e, false);
  }
  check_open();
  if (response.status < 200 || response.status > 299) {
    throw MCPTransportError(MCPFailure::HttpStatus,
                            "MCP initialize notification returned HTTP " +
                                std::to_string(response.status) + ": " + *error_body,
                            response.status);
  }
  co_return json();
}

}  // namespace orvane::mcp::detail
