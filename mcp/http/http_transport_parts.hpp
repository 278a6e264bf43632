#pragma once
// What the parts of HttpTransport share (http_transport.cpp, http_request.cpp,
// http_response.cpp, http_stream.cpp, http_session_end.cpp): wording, bounds, the
// response reader and the small records of one request. Internal to them.
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "interfaces/async_http.hpp"
#include "interfaces/json.hpp"
#include "mcp/http/event_stream_reader.hpp"
#include "mcp/session/dispatcher.hpp"
#include "mcp/session/json_limits.hpp"
#include "mcp/session/transport_errors.hpp"

namespace orvane::mcp::detail {
namespace http_parts {

using http_clock = std::chrono::steady_clock;

inline constexpr std::string_view not_found_hint =
    " \xE2\x80\x94 the server has no MCP endpoint at this path. Check the configured URL (a "
    "trailing '/mcp' is added automatically, so pass the server base like "
    "'http://host:8000' or the full 'http://host:8000/mcp').";

inline constexpr std::string_view not_found_as_given_hint =
    " \xE2\x80\x94 the server has no MCP endpoint at this path. Check the URL: requests go to "
    "its path exactly as given.";

inline constexpr std::string_view expired_hint =
    " \xE2\x80\x94 the server no longer knows the MCP session.";

// Longest session id accepted from a server. The protocol sets no bound, but
// the id is echoed on every request.
inline constexpr std::size_t max_session_id_bytes = 1024;

// Largest JSON body kept whole. An event stream has no total bound: its
// framer bounds each line and event, and a long call may stream progress for
// as long as its timeout allows.
inline const std::size_t max_json_body_bytes = async::RequestOptions{}.max_body_bytes;

[[noreturn]] inline void throw_protocol(std::string message) {
  throw MCPTransportError(MCPFailure::Protocol, std::move(message), 0);
}

// Whether a Content-Type names the media type `wanted` (given in lower
// case): type and subtype compared case-insensitively, without parameters
// and surrounding blanks.
inline bool is_media_type(std::string_view content_type, std::string_view wanted) {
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
inline void check_session_id(std::string_view session) {
  const bool visible =
      std::all_of(session.begin(), session.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
  if (visible && session.size() <= max_session_id_bytes) return;
  throw_protocol("MCP HTTP response carries an invalid Mcp-Session-Id (" +
                 std::to_string(session.size()) + " bytes): \"" + escaped_for_message(session) +
                 "\"");
}

// A message that answers request `id`: an object without a "method" (a
// request or notification is never an answer).
inline bool is_answer_to(const json& message, std::int64_t id) {
  if (!message.is_object() || message.contains("method")) return false;
  const auto found = message.find("id");
  return found != message.end() && found->is_number_integer() && *found == json(id);
}

// The answer in a whole JSON body: a single response is returned as it is
// (its envelope and id are checked by the caller); in a batch, the element
// that answers `id`. Every other message goes to the dispatcher.
inline json answer_in_body(json body, std::int64_t id, Dispatcher& dispatcher) {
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

inline asio::awaitable<void, asio::any_io_executor> wait_on(
    std::shared_ptr<asio::steady_timer> timer) {
  co_await timer->async_wait(asio::use_awaitable_t<asio::any_io_executor>());
}

// A 401 or 403 for the authorizer to answer before the message goes again.
struct AuthorizationChallenge {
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
inline async::ResponseSink notification_sink(std::shared_ptr<std::string> body) {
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

}  // namespace http_parts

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
    event_stream_ = head.status == 200 &&
                    http_parts::is_media_type(head.get_header("Content-Type"), "text/event-stream");
    return true;
  }

  bool on_body(std::string_view chunk) {
    if (event_stream_) return events_.feed(chunk);
    // Thrown here, the error ends the request and becomes the call's.
    if (chunk.size() > http_parts::max_json_body_bytes - body_.size()) {
      http_parts::throw_protocol("MCP HTTP JSON response body exceeds " +
                                 std::to_string(http_parts::max_json_body_bytes) + " bytes");
    }
    body_.append(chunk);
    return true;
  }

  std::int64_t id_;
  bool event_stream_ = false;
  std::string body_;
  EventStreamReader events_;
};

}  // namespace orvane::mcp::detail
