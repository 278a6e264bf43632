// Response reading: one POST's answer from its JSON body or its event stream, the session id
// it carries, and the wording of every failure.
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

namespace {

// A 2026-07-28 server refuses a request it cannot serve in that revision with HTTP 400 and a
// JSON-RPC error of its own codes: that error, as the server's answer, tells the era apart from
// an HTTP failure of a server that speaks an older one. To a request of that revision
// (`stateless`), with no session to have lost, any JSON-RPC error in a 4xx body is the
// server's answer (a 404 with -32601 is "Method not found", not a wrong URL).
void throw_modern_refusal(int status, std::string_view body, bool stateless) {
  if (status < 400 || status > 499 || body.empty()) return;
  json answer;
  try {
    answer = parse_json_bounded(body);
  } catch (const std::exception&) {
    return;
  }
  if (!answer.is_object()) return;
  const auto error = answer.find("error");
  if (error == answer.end() || !error->is_object()) return;
  const auto code = error->find("code");
  const auto message = error->find("message");
  if (code == error->end() || !code->is_number_integer() || message == error->end() ||
      !message->is_string())
    return;
  const std::int64_t value = code->get<std::int64_t>();
  if (!stateless && value != MCP_HEADER_MISMATCH && value != MCP_MISSING_CLIENT_CAPABILITY &&
      value != MCP_UNSUPPORTED_PROTOCOL_VERSION)
    return;
  throw MCPError(static_cast<int>(value),
                 "MCP JSON-RPC error: " + escaped_for_message(message->get<std::string>(), 200) +
                     " (HTTP " + std::to_string(status) + ")",
                 error->value("data", json()));
}

}  // namespace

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
  // Read with the session id, under the same lock: a request prepared between the loss and the
  // new session's id never goes out without one; it waits for the new session instead.
  if (out.session_lost && message.value("method", "") != "initialize") {
    throw SessionExpiredError(
        "MCP session lost by the server; no new session is in place yet for " +
            (endpoint_.tls ? std::string("https://") : std::string("http://")) + endpoint_.host +
            ":" + endpoint_.port + request_path_,
        std::move(message));
  }
  const std::string carried_id = std::move(out.session_id);
  // A 2026-07-28 request names its method in a header of its own.
  const bool stateless = std::any_of(stamped.begin(), stamped.end(), [](const auto& header) {
    return header.first == "Mcp-Method";
  });
  async::RequestOptions& options = out.options;
  // A subscriptions/listen stream outlives the bound of one request, as the GET stream does.
  if (message.value("method", "") == "subscriptions/listen") options.timeout_ms = 0;
  const std::string body = message.dump(-1);
  bool deadline_governs = false;
  if (deadline != time_point::max()) {
    const auto left = deadline - http_clock::now();
    // Less than a millisecond cannot carry a request: the deadline counts as
    // spent, rather than as a waiter that ended early.
    if (left < std::chrono::milliseconds(1))
      throw_bounds_failure(std::min(deadline, http_clock::now()), caller_token, nullptr);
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
    const bool bounded =
        state.cancelled() != asio::cancellation_type::none || lifetime_token_->is_cancelled() ||
        (caller_token && caller_token->is_cancelled()) || http_clock::now() >= deadline;
    broken_stream = !bounded && reader->event_stream() &&
                    (stateless || !reader->events().last_event_id().empty()) && !answered();
    if (!broken_stream) {
      throw_request_failure(failure, state.cancelled() != asio::cancellation_type::none,
                            deadline_governs, caller_token);
    }
  }
  check_open();
  if (!broken_stream) {
    std::optional<json> answer = answer_from(response, *reader, message, carried_id, stateless);

    if (answer) co_return std::move(*answer);
    if (answered()) {
      std::lock_guard lock(slot->mutex);
      co_return std::move(*slot->answer);
    }
  }
  // The event stream ended or broke before the answer. Without a session there is nothing to
  // resume: the request goes again, under a new id.
  if (stateless) {
    throw StreamBrokenError("MCP SSE response ended before the answer to the request",
                            std::move(message));
  }
  // In a session: resume it.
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

std::optional<json> HttpTransport::answer_from(const async::HttpResponse& response,
                                               ResponseReader& reader, json& request,
                                               const std::string& carried_id, bool stateless) {
  const bool carried_session = !carried_id.empty();
  // The answer to "initialize" opens the new session, with or without an id of its own.
  const bool opened = response.status == 200 && request.value("method", "") == "initialize";
  // Error answers may carry the session id too.
  const std::string_view session = response.get_header("Mcp-Session-Id");
  if (!session.empty()) check_session_id(session);
  if (!session.empty() || opened) {
    std::lock_guard lock(state_mutex_);
    if (!session.empty()) session_id_.assign(session);
    if (opened) session_lost_ = false;
  }
  check_challenge(response);
  if (response.status != 200) {
    throw_modern_refusal(response.status, reader.body(), stateless && !carried_session);
    // A 404 to a request in a session means that the session is gone, not
    // that the URL is wrong.
    if (response.status == 404 && carried_session) {
      {
        // A late 404 to the old session's id leaves a new session alone.
        std::lock_guard lock(state_mutex_);
        if (session_id_ == carried_id) session_lost_ = true;
      }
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
