#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interfaces/export.hpp"

namespace vesk::transport {
class Transport;
}

namespace orvane::async {

// A server URL split into its parts.
struct AsyncEndpoint {
  std::string host;  // without brackets for IPv6
  std::string port;  // canonical decimal 1-65535
  std::string path;  // from the first "/" after the authority, query included
  bool tls = false;  // scheme "https"
};

// Splits an http or https URL; throws std::invalid_argument on bad input.
ORVANE_API AsyncEndpoint split_async_endpoint(const std::string& url);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string body;
  HeaderList headers;  // in received order, names lowercased

  // The first header with this name, compared case-insensitively; empty
  // when absent.
  ORVANE_API std::string_view get_header(std::string_view name) const;
};

// Whom an https:// server must be vouched for by, and who the client is. Paths are read when a
// request needs them.
struct TlsConfig {
  // PEM bundle of the authorities to trust instead of the system's store.
  std::string ca_file;
  // Folder of hashed authority certificates (as `openssl rehash` makes it), beside ca_file.
  std::string ca_path;
  // PEM client certificate and its key for servers that ask for one; the key may sit in the
  // certificate's file. The password unlocks an encrypted key and is never shown in errors.
  std::string client_cert;
  std::string client_key;
  std::string key_password;
  // Turns off the certificate and host-name checks: for development servers only.
  bool insecure_skip_verify = false;
};

struct RequestOptions {
  std::int64_t timeout_ms = 30000;             // whole request; 0 or less for none
  std::int32_t max_redirects = 0;              // redirects are never followed, whatever the value:
                                               // a 3xx comes back as the response
  std::size_t max_header_bytes = 65536;        // all response head lines, interim heads included
  std::size_t max_body_bytes = 16777216;       // response body limit, streamed bodies included
  std::size_t initial_body_reserve = 1048576;  // upper bound of the first body reservation
  TlsConfig tls;                               // trust and client identity
  std::string proxy;     // http://, https://, socks4:// or socks5:// proxy; empty for none
  std::string no_proxy;  // comma-separated hosts reached directly despite `proxy`
  // A stop requested here, from any thread and also before the call started, ends the request
  // as terminal cancellation does (ECANCELED). Cheaper than racing the call against a waiter.
  std::stop_token stop;
  // Empty: the call runs on the process's shared engine and its I/O thread. Otherwise on the
  // engine of this executor's execution context (vesk::transport::executor_transport), which
  // runs there with no thread of its own and is shared by every call given an executor of that
  // context. A call awaited on that executor then completes without a thread crossing; from
  // anywhere else it is posted there and is just as correct. The context must be run for the
  // call to make progress; once it has shut down, calls fail with ECANCELED.
  asio::any_io_executor engine_executor;
};

// POSTs `body` to host:port/target with exactly `headers` (no Accept, User-Agent, Expect or
// Content-Type of its own), over HTTP/2 where a TLS server offers it and HTTP/1.1 otherwise. An
// IPv6 host is given without brackets. All calls in the process share one engine and its
// keep-alive connections, or with options.engine_executor all calls given an executor of that
// context share its engine. The views are copied before this returns.
//
// Yields a response for every HTTP status. Throws std::system_error (system category):
// ETIMEDOUT when options.timeout_ms passes, ECANCELED when cancelled, EMSGSIZE when the head or
// the body exceeds its limit (the request ends there), and for transport failures
// EHOSTUNREACH (name resolution), ECONNREFUSED (connect), EPROTO (TLS), EPIPE (send),
// ECONNRESET (connection lost or body cut short), EBADMSG (invalid HTTP) or EIO, with the
// engine's text in what().
//
// Terminal cancellation from the awaiting coroutine's slot ends the request at once (an open
// connection is closed) and the call completes promptly with ECANCELED; the slot's handler may
// run on any thread. `executor` is the awaiting coroutine's; the coroutine resumes there, never
// on an engine thread.
//
// Thread safety: a call may be started from any thread and executor. The engine's work runs on
// its I/O thread, or with options.engine_executor inside the engine's strand on that executor;
// the coroutine always resumes through `executor` (the handler's associated one): posted there,
// or, when it was the only call in flight on an executor's engine and `executor` runs on that
// thread, dispatched in the engine's completion turn, so that its next call begins there too.
ORVANE_API asio::awaitable<HttpResponse, asio::any_io_executor> async_post(
    asio::any_io_executor executor, std::string_view host, std::string_view port,
    std::string_view target, std::string_view body, HeaderList headers, bool tls,
    RequestOptions options);

// While any lease lives, the keep-alive connections of the process's shared engine stay open
// between calls (each for at most a minute of idleness); once the last lease is gone, idle
// connections are closed at once. A client session holds one from construction to shutdown.
// Constructed with an executor, the lease is on that executor's engine instead (the one
// RequestOptions::engine_executor selects), counted apart from the process's; it keeps the
// engine object, not the context, alive. Leases may be made and destroyed on any thread.
class ORVANE_API ConnectionPoolLease {
 public:
  ConnectionPoolLease();
  explicit ConnectionPoolLease(const asio::any_io_executor& engine_executor);
  ~ConnectionPoolLease();
  ConnectionPoolLease(const ConnectionPoolLease&) = delete;
  ConnectionPoolLease& operator=(const ConnectionPoolLease&) = delete;

 private:
  std::shared_ptr<vesk::transport::Transport> engine_;  // null for the process's engine
};

// Receives a response as it arrives. `on_head` is called once with the
// status and headers (body empty), then `on_body` with each body chunk in
// order. Either may return false to end the request there; the call then
// completes normally at once, without waiting for the rest of the body. An
// exception from either ends the request and the call fails with it. Both
// run on an engine I/O thread (with options.engine_executor: on that
// executor, inside the engine's strand), never concurrently for one request,
// and must not block.
struct ResponseSink {
  std::function<bool(const HttpResponse& head)> on_head;
  std::function<bool(std::string_view chunk)> on_body;
};

// async_post for responses that are read while they arrive, such as event
// streams that stay open after the answer. Yields the status and headers;
// the body went to `sink` and is left empty. Bodies are bounded by
// options.max_body_bytes as in async_post. Errors and cancellation as in
// async_post.
ORVANE_API asio::awaitable<HttpResponse, asio::any_io_executor> async_post_streamed(
    asio::any_io_executor executor, std::string_view host, std::string_view port,
    std::string_view target, std::string_view body, HeaderList headers, bool tls,
    RequestOptions options, ResponseSink sink);

// async_post and async_post_streamed with another method ("GET", "DELETE", ...; an RFC 9110
// token). A GET must have an empty body.
ORVANE_API asio::awaitable<HttpResponse, asio::any_io_executor> async_request(
    asio::any_io_executor executor, std::string_view method, std::string_view host,
    std::string_view port, std::string_view target, std::string_view body, HeaderList headers,
    bool tls, RequestOptions options);
ORVANE_API asio::awaitable<HttpResponse, asio::any_io_executor> async_request_streamed(
    asio::any_io_executor executor, std::string_view method, std::string_view host,
    std::string_view port, std::string_view target, std::string_view body, HeaderList headers,
    bool tls, RequestOptions options, ResponseSink sink);

}  // namespace orvane::async
