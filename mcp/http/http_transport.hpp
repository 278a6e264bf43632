#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interfaces/async_http.hpp"
#include "interfaces/cancel_token.hpp"
#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "mcp/auth/authorizer.hpp"
#include "mcp/http/mcp_client_config.hpp"
#include "mcp/session/session_controls.hpp"
#include "mcp/session/transport.hpp"
#include "mcp/session/transport_errors.hpp"
#include "runtime/bounded_wait.hpp"
#include "runtime/transport_worker.hpp"

namespace orvane::mcp::detail {

// The request target for an endpoint path: "/mcp" is completed unless the
// path already ends in it, or `as_given` asks for the path unchanged.
ORVANE_API std::string request_path(const std::string& endpoint_path, bool as_given = false);

// Throws std::invalid_argument("MCP header contains CR/LF or an empty name")
// for the first header from `first` on with an empty name or a CR or LF in
// name or value.
ORVANE_API void validate_headers(const std::vector<std::pair<std::string, std::string>>& headers,
                                 std::size_t first = 0);

// Reads one response as it arrives (http_transport.cpp).
class ResponseReader;

// MCP over streamable HTTP: every JSON-RPC message is one POST, answered
// with a JSON body or an event stream; what the server sends outside any
// request comes on the GET stream. The session id and the negotiated
// protocol version are sent back on later requests; shutdown() ends the
// server's session with a DELETE.
//
// Where it runs. By default the GET stream, resumptions and post()ed messages run on a worker
// thread of the session's own, and every request on the process's shared engine. Given
// MCPClientConfig::executor, the session starts no thread: its requests go through the engine
// of that executor's context (RequestOptions::engine_executor, shared by every session given an
// executor of that context), and the worker is a strand of that executor. Then:
// - a coroutine awaiting exchange() or send() on that executor completes there without a
//   thread crossing; one on another executor completes on its own executor; blocking callers
//   (run_sync) on any other thread post there and wait. The context must be run for any of
//   them to complete.
// - between calls nothing of the session keeps the context's run() from returning, except the
//   GET stream after listen(), until shutdown.
// - shutdown() never waits for the context from a thread that runs it (or from the strand):
//   there the DELETE is spawned on the executor without waiting for its answer, and post()ed
//   messages still queued are dropped. From any other thread it waits as the default layout
//   does, for at most posts_drain_timeout and delete_timeout + caller_context_grace, so a
//   context that nobody runs is not waited for any longer. Calls in flight end with Closed.
//   A thread that runs the context is recognised for an io_context's executor; on another
//   kind of executor, a shutdown from such a thread waits out those bounds instead.
// - server requests and notifications still reach the handlers on the dispatcher's event
//   thread, started on the first that needs one; with OAuth on, the authorizer's requests go
//   through the same engine, its waits on the strand.
// - a session on an executor must be made by open(): releasing its last reference shuts it
//   down, and the object is freed once nothing of it is left on the strand.
// - destroying the context with a session open stops the session: later calls are Closed, and
//   no DELETE is sent. End the calls in flight first (shutdown() does): one still in flight
//   then never completes. That destruction must not race with the session's last release.
//
// Threads: a call's POST runs from the awaiting coroutine's executor and the
// engine completes it there (with OAuth on, on the session's worker, since the
// authorization's waits want one thread); the GET stream, resumptions and
// post()ed messages run on the worker; event-stream messages reach the
// dispatcher in the engine's step (its I/O thread, or the executor's strand). session_id_ and
// protocol_version_ are shared between these threads under state_mutex_, which is never held
// across an await or while the header provider runs. The post queue is under post_mutex_;
// the configuration members are set at construction and only read afterwards.
class ORVANE_API HttpTransport final : public Transport, public SessionControls {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // Parses `url` (std::invalid_argument for a bad one, "MCP server URL has no
  // host" without a host); sends nothing. Without MCPClientConfig::executor only: a session on
  // an executor is made by open().
  HttpTransport(std::string url, MCPClientConfig config);
  // The same, owned by the returned pointer in either layout; on an executor, the last release
  // shuts the session down and frees it once nothing of it is left on the strand.
  static std::shared_ptr<HttpTransport> open(std::string url, MCPClientConfig config);
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;
  ~HttpTransport() override;

  // One POST, bounded by `deadline`, `cancel`, the request timeout and
  // shutdown; any executor may await it. The answer is the JSON body (in a batch,
  // its element that answers the request) or the event that answers it;
  // every other message of the body goes to the dispatcher, and requests and
  // notifications are never taken for the answer. An event stream that ends
  // or breaks before the answer is resumed with GETs that carry its last
  // event id, after its "retry" delay, at most max_resumptions times within
  // the deadline. A session id that is not visible ASCII or over 1 KiB fails
  // the call and is not kept. A 404 to a request that carried the session id
  // throws SessionExpiredError; from then until an "initialize" is answered, every
  // other request throws it without being sent. With MCPClientConfig::oauth enabled, every
  // request carries the authorizer's token, and a 401 or 403 runs the
  // authorization before the message is sent again.
  asio::awaitable<json, asio::any_io_executor> exchange(
      json request, time_point deadline, std::shared_ptr<graph::CancelToken> cancel) override;
  // exchange() with the lifecycle's headers after the session's own.
  asio::awaitable<json, asio::any_io_executor> exchange_stamped(
      detail::OutgoingRequest request, time_point deadline,
      std::shared_ptr<graph::CancelToken> cancel) override;
  // A POST expecting 202 (any 2xx), bounded by the request timeout and shutdown.
  asio::awaitable<void, asio::any_io_executor> send(json message) override;
  void post(json message) override;
  // Opens the GET stream and keeps it open (reopened with a bounded backoff
  // after it ends or breaks) until shutdown; a 405 means the server has none.
  void listen() override;
  void negotiated_version(const std::string& version) override;
  // Forgets the session id and the negotiated version.
  void reset() override;
  // Lets the messages post()ed before it go out (within posts_drain_timeout), then sends
  // DELETE with the session id (bounded by delete_timeout; errors and 405 ignored). Once.
  void end_session() override;
  // end_session(), then cancels the lifetime token (in-flight requests end with Closed, the
  // GET stream ends) and joins the worker thread (on an executor: see the class comment).
  // Idempotent, from any thread.
  void shutdown() override;

  // post()ed messages (answers to server requests, cancellations) go out over
  // at most this many requests at once, the rest queued in order; a queue
  // full with max_queued_posts drops what comes next, which its server then
  // waits for in vain, as for any lost answer.
  static constexpr std::size_t max_posts_in_flight = 4;
  static constexpr std::size_t max_queued_posts = 4096;

  static constexpr int max_resumptions = 5;
  static constexpr std::chrono::milliseconds default_retry{1000};
  static constexpr std::chrono::milliseconds delete_timeout{1000};
  static constexpr std::chrono::milliseconds posts_drain_timeout{500};
  // On a caller's executor, how much longer than delete_timeout a shutdown from a thread that
  // does not run the executor's context waits for the DELETE there.
  static constexpr std::chrono::milliseconds caller_context_grace{100};
  static constexpr std::chrono::milliseconds min_stream_backoff{500};
  static constexpr std::chrono::milliseconds max_stream_backoff{30'000};

  const async::AsyncEndpoint& endpoint() const noexcept { return endpoint_; }
  const std::string& target() const noexcept { return request_path_; }

 private:
  struct Deleter;

  // `attempt` again after each 401 or 403 the authorizer answers (http_transport.cpp).
  template <class Attempt>
  asio::awaitable<json, asio::any_io_executor> with_authorization(
      Attempt attempt, time_point deadline, std::shared_ptr<graph::CancelToken> caller_token);
  // One POST of a request or a notification, authorized.
  asio::awaitable<json, asio::any_io_executor> do_exchange(
      json message, MessageHeaders stamped, time_point deadline,
      std::shared_ptr<graph::CancelToken> caller_token);
  asio::awaitable<json, asio::any_io_executor> exchange_once(
      json& message, const MessageHeaders& stamped, time_point deadline,
      std::shared_ptr<graph::CancelToken> caller_token);
  asio::awaitable<json, asio::any_io_executor> do_notify(json message);
  asio::awaitable<json, asio::any_io_executor> notify_once(const json& message);
  // Adds "Authorization" (and "DPoP" for a bound token) when the authorizer holds a token.
  asio::awaitable<void, asio::any_io_executor> authorize(
      async::HeaderList& headers, std::string method, time_point deadline,
      std::shared_ptr<graph::CancelToken> caller_token);
  // Throws the challenge of a 401 or 403 for the authorizer; nothing without one.
  void check_challenge(const async::HttpResponse& response) const;
  // One of at most max_posts_in_flight senders of the post()ed queue, on the worker.
  asio::awaitable<void, asio::any_io_executor> send_posts();
  // GETs that resume an event stream until the answer is in; throws when it never comes.
  asio::awaitable<void, asio::any_io_executor> resume_stream(
      std::int64_t id, std::string last_event_id, std::optional<std::uint64_t> retry_ms,
      std::function<bool()> answered, time_point deadline,
      std::shared_ptr<graph::CancelToken> caller_token);
  asio::awaitable<void, asio::any_io_executor> run_get_stream();
  // Waits `delay` unless a bound comes first (then throws its error).
  asio::awaitable<void, asio::any_io_executor> pause(std::chrono::milliseconds delay,
                                                     Bounds bounds);
  // Waits until the post()ed queue is empty and its senders are done, or `bound` has passed.
  void await_posts_sent(std::chrono::milliseconds bound);
  void send_delete();
  // Caller's executor: the DELETE spawned there, with everything it needs copied; waited for
  // (bounded) only when `wait`.
  void send_delete_on_executor(bool wait);
  // The URL a DPoP proof names: the scheme and authority of url_, then request_path_.
  std::string proof_target() const;

  // The kinds of request a session sends: a POST of a request or of a
  // notification, a GET that resumes a POST's event stream, the GET stream,
  // and the DELETE that ends the session.
  enum class RequestKind { Request, Notification, Resume, Stream, End };
  // One request ready to go.
  struct PreparedRequest {
    async::HeaderList headers;
    async::RequestOptions options;
    bool carried_session = false;  // the headers carry the session id
    std::string session_id;        // the one they carry
    bool session_lost = false;     // the server lost the session and no new one is in place
  };
  // Every request of the session is made here: the fixed headers and options
  // of its kind (built once, at construction), then the session id, the
  // protocol version, the provided headers, the lifecycle's `stamped` ones, `last_event_id`
  // and, with OAuth on, the authorizer's token.
  asio::awaitable<PreparedRequest, asio::any_io_executor> prepare(
      RequestKind kind, time_point deadline, std::shared_ptr<graph::CancelToken> caller_token,
      std::string_view last_event_id = {}, const MessageHeaders* stamped = nullptr);
  // prepare() without the token.
  PreparedRequest prepare_unauthorized(RequestKind kind, std::string_view last_event_id,
                                       const MessageHeaders* stamped = nullptr);
  std::string status_message(int status, const std::string& body, std::string_view hint) const;
  // The answer to `request` in its complete response, after the response's
  // session id was checked and kept; every status but 200 fails.
  // An event stream's answer comes through the dispatcher: none here.
  std::optional<json> answer_from(const async::HttpResponse& response, ResponseReader& reader,
                                  json& request, const std::string& carried_id, bool stateless);
  // The error of a POST that failed; `cancelled` when the awaiting coroutine
  // was cancelled, `deadline_governs` when the request's timeout was the
  // caller's deadline.
  [[noreturn]] void throw_request_failure(const std::exception_ptr& failure, bool cancelled,
                                          bool deadline_governs,
                                          const std::shared_ptr<graph::CancelToken>& caller_token);
  void check_open() const;

  TransportWorker worker_;
  std::shared_ptr<graph::CancelToken> lifetime_token_;
  std::string url_;
  async::AsyncEndpoint endpoint_;
  std::string request_path_;
  MCPClientConfig config_;
  // Built at construction: what each kind of request always carries. A
  // configured header that cannot be sent fails every request instead.
  async::HeaderList message_headers_;  // POST
  async::HeaderList stream_headers_;   // GET and DELETE: an event stream only, no Content-Type
  async::RequestOptions base_options_;
  std::exception_ptr fixed_headers_error_;
  std::mutex post_mutex_;  // guards the two below
  std::deque<json> posts_;
  std::size_t post_senders_ = 0;
  std::condition_variable posts_sent_;  // the last sender is done
  std::mutex state_mutex_;
  std::string session_id_;
  std::string protocol_version_;
  // A request in the session was answered 404 and no "initialize" has been answered since:
  // nothing but "initialize" may go out, with or without the old id.
  bool session_lost_ = false;
  // Keeps the shared engine's connections warm while the session is open; the first shutdown
  // gives it back.
  std::shared_ptr<Authorizer> authorizer_;  // null unless OAuth is on
  std::optional<async::ConnectionPoolLease> pool_lease_;
  std::atomic<bool> pool_released_{false};
  std::atomic<bool> listening_{false};
  std::atomic<bool> ended_{false};  // DELETE sent or not needed
};

}  // namespace orvane::mcp::detail
