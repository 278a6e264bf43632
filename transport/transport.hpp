#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/export.hpp"

// Asynchronous HTTP client engine. libcurl stays behind the engine core; this header only
// declares plain records, the engine object and the per-request handle.
//
// Two layouts. By default an engine runs on I/O threads of its own and every callback runs on
// one of them. Given TransportOptions::executor, it starts no I/O thread: its libcurl multi
// handle, socket watches and timers are registered with that executor's execution context, and
// every engine step and callback runs there, serialised on one strand over the executor (so the
// context may be run by one thread or several). A coroutine on that executor then starts a
// request and gets its completion without a thread crossing. Host names (not address literals)
// are still looked up on the resolver pool's threads in both layouts, since the lookup blocks.
namespace vesk::transport {

enum class Status : std::uint8_t { Ok = 0, Cancelled = 1, TimedOut = 2, Failed = 3 };

// Why a request failed: Outcome::failure beside Status::Failed. failure_for (curl_result.cpp)
// maps libcurl's codes to these in one table; async_post turns each into an errno, and the MCP
// client that into an MCPFailure (the whole chain: docs/architecture.md).
enum class FailureKind : std::uint8_t {
  // No failure: Status::Ok, or Status::Cancelled / Status::TimedOut, which say why themselves.
  None = 0,
  // The host (or proxy) name did not resolve. Check the URL; retrying helps only if the name
  // service was down.
  Resolve = 1,
  // No connection could be made (refused, unreachable): nothing listens there, or not yet.
  Connect = 2,
  // The TLS handshake or the certificate check failed: check ca_file, the host name and the
  // server's certificate; retrying does not help.
  Tls = 3,
  // Sending the request failed; the server may have seen part of it.
  Send = 4,
  // The connection failed before a complete head arrived; the server may have acted on the
  // request.
  Receive = 5,
  // The body did not end normally after its head: cut short, or delimited only by the
  // connection's close, which cannot be told from a cut. The head was delivered; the body is
  // incomplete.
  Truncated = 6,
  // The server spoke invalid or unexpected HTTP, or the version policy could not be met.
  Protocol = 7,
  // libcurl wanted to send the request a second time (a reused connection was found dead) and
  // the engine refused, so it reached the network at most once. Retrying is the caller's choice.
  ResendRefused = 8,
  // The response head exceeded max_header_bytes (or libcurl's own header limit).
  HeadTooLarge = 9,
  // on_head or on_data threw; the transfer was ended there.
  CallbackFailed = 10,
  // The handle was misused: Operation::join() on an empty handle or on an engine I/O thread.
  Usage = 11,
  // Any other libcurl code; Outcome::curl_code and message say which.
  Other = 12,
};

enum class HttpVersion : std::uint8_t {
  Unknown = 0,
  Http1_0 = 1,
  Http1_1 = 2,
  Http2 = 3,
  Http3 = 4
};

enum class BodyFraming : std::uint8_t {
  None = 0,
  ContentLength = 1,
  Chunked = 2,
  CloseDelimited = 3,
  Stream = 4,
};

// Values above Http3Only leave the version choice to libcurl.
enum class VersionPolicy : std::uint8_t {
  Auto = 0,
  Http1_1 = 1,
  Http2PriorKnowledge = 2,
  PreferHttp3 = 3,
  Http3Only = 4,
};

enum class Stage : std::uint8_t {
  None = 0,
  Resolved = 1,
  Connected = 2,
  Sending = 3,
  Responding = 4
};

struct Header {
  std::string name;
  std::string value;
};

// Read once by the Transport constructor.
struct TransportOptions {
  // Empty: the engine runs on io_thread_count threads of its own. Otherwise the engine runs on
  // this executor and io_thread_count is ignored; the executor's context must outlive every use
  // of the engine, and when the context is destroyed first its shutdown stops the engine
  // (unfinished requests end with "transport shutdown"). Between requests such an engine keeps
  // no work on the executor, so the context's run() can return: idle keep-alive connections are
  // then closed by the next request after idle_connection_seconds, by close_idle_connections()
  // or when the engine stops, instead of by a timer.
  asio::any_io_executor executor;
  std::uint32_t io_thread_count = 1;      // 0 counts as 1
  std::int64_t max_host_connections = 0;  // <= 0: no limit
  std::uint64_t max_header_bytes =
      64 * 1024;                            // all head lines of a response, interim heads included
  std::uint32_t resolver_thread_count = 2;  // raised to at least 1
  std::int64_t dns_ttl_seconds = 60;        // 0 disables the address cache
  // A keep-alive connection idle this long is closed instead of reused, and once the engine has
  // had no request for this long every idle connection is closed. Raised to at least 1.
  std::int64_t idle_connection_seconds = 60;
  // Replaces the built-in resolver; runs on a resolver thread. Addresses as text, IPv6 bracketed
  // or bare. An exception counts as no addresses.
  std::function<std::vector<std::string>(const std::string& host)> resolver;
};

// Trust, client identity and proxy of a request, beyond ca_file and verify_peer.
struct ConnectionSettings {
  // A folder of hashed CA certificates to trust, beside or instead of ca_file.
  std::string ca_path;
  // Client certificate and private key (PEM files) for mutual TLS; the key may be in the
  // certificate's file. key_password unlocks an encrypted key.
  std::string client_cert;
  std::string client_key;
  std::string key_password;
  // Proxy URL (http://, https://, socks4://, socks5://, socks5h://); empty for a direct
  // connection. The environment's proxy variables are never read. With a proxy the engine does
  // not resolve the host itself: the proxy (or libcurl, for socks5://) does.
  std::string proxy;
  // Comma-separated hosts or domains reached directly despite `proxy`; "*" for all.
  std::string no_proxy;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // time_point::max() means no deadline.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  VersionPolicy version = VersionPolicy::Auto;
  std::string ca_file;
  // Head limit for this request; 0 takes TransportOptions::max_header_bytes.
  std::uint64_t max_header_bytes = 0;
  // false turns off the TLS certificate and host-name checks.
  bool verify_peer = true;
  ConnectionSettings connection;
};

struct ResponseHead {
  std::int32_t status = 0;
  HttpVersion version = HttpVersion::Unknown;
  BodyFraming framing = BodyFraming::None;
  std::vector<Header> headers;  // names lowercased, values trimmed, in arrival order
};

struct Outcome {
  Status status = Status::Ok;
  FailureKind failure = FailureKind::None;
  std::int32_t http_status = 0;
  std::int32_t curl_code = 0;
  std::string message;
  Stage stage = Stage::None;
  std::uint64_t bytes_sent = 0;
  bool reused_connection = false;
  bool head_received = false;
  std::uint32_t refused_resends = 0;
  HttpVersion http_version = HttpVersion::Unknown;
  std::chrono::nanoseconds elapsed{0};
};

// All callbacks run one at a time for the whole engine: on an engine I/O thread, or, for an
// engine on an executor, on that executor (inside the engine's strand).
struct Callbacks {
  // Once, for the final (non-1xx) head, before any body byte.
  std::function<void(const ResponseHead&)> on_head;
  // Per body chunk. false pauses the transfer; the same chunk comes again after resume().
  std::function<bool(std::string_view)> on_data;
  // Exactly once; nothing of the request runs afterwards.
  std::function<void(const Outcome&)> on_complete;
};

struct RuntimeInfo {
  std::string curl_version;
  std::string ssl_version;
  bool http2 = false;
  bool http3 = false;
  bool async_dns = false;
};

class TransportCore;
struct OperationState;

// Handle of one started request. Destroying or overwriting it cancels the request unless
// detach() was called.
class ORVANE_API Operation {
 public:
  Operation() = default;
  Operation(Operation&& other) noexcept;
  Operation& operator=(Operation&& other) noexcept;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  ~Operation();

  // Ends the request with Status::Cancelled unless it already completed. Never waits.
  void cancel();
  // Continues a paused transfer, starting with the refused chunk. Never waits.
  void resume();
  // Waits until on_complete has returned and gives the Outcome. Fails with
  // FailureKind::Usage instead of waiting on an empty handle, on an engine I/O thread, inside
  // the strand of an engine on an executor, and on a thread running the io_context that such
  // an engine runs on: the request could complete only on the waiting thread.
  Outcome join();
  // Lets the request run to completion without this handle.
  void detach();

 private:
  friend class Transport;
  explicit Operation(std::shared_ptr<OperationState> state);

  std::shared_ptr<OperationState> state_;
};

// Thread safety: start, close_idle_connections, runtime_info, io_threads and the destructor may
// be called from any thread, the engine's own callbacks included; a request started from a
// thread other than the engine's is posted to it (its I/O threads, or its strand on the
// executor). Operation's members may be called from any thread, one at a time per handle.
class ORVANE_API Transport {
 public:
  // Starts libcurl and the I/O threads (none on an executor). Throws std::runtime_error
  // ("curl_global_init failed", "libcurl 7.88.0 or newer is required", "curl_multi_init
  // failed") or the std::system_error of a failed thread start; nothing keeps running after a
  // throw.
  explicit Transport(TransportOptions options);
  // Cancels every unfinished request with "transport shutdown" and joins the I/O threads. On
  // one of this engine's I/O threads the shutdown is handed to a detached thread instead.
  // An engine on an executor has no thread to join: inside its strand the requests end before
  // this returns; from anywhere else the stop is posted to the strand and this returns at once,
  // the requests ending there (through on_complete, which join() waits for) when the executor
  // runs it, or at the context's shutdown if it never does.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Starts a request; never blocks and never throws for a bad request: every failure is
  // reported through on_complete and Operation::join(). Callable from any thread. No callback
  // of the request runs before this returns, so the caller may hold a lock across the call
  // that its callbacks take; started from an on_complete of this engine, the request begins in
  // the same engine turn, once that on_complete has returned.
  Operation start(HttpRequest request, Callbacks callbacks);
  // Closes every idle keep-alive connection now, or as soon as the requests in flight are done.
  // Returns at once; callable from any thread.
  void close_idle_connections();
  RuntimeInfo runtime_info() const;
  // 0 for an engine on an executor.
  std::size_t io_threads() const;

 private:
  std::shared_ptr<TransportCore> core_;
};

// True on an I/O thread of any Transport in the process; never on a thread that runs a
// caller's executor.
ORVANE_API bool on_io_thread();

// The engine of this executor's execution context: made on first use with default options on
// that context (on the io_context's own executor when the context is an io_context), and the
// same one for every caller given an executor of that context, so that they share its
// keep-alive connections. It stops when the context shuts down; the Transport object stays
// valid for holders of the pointer, and requests started on it afterwards end with Cancelled.
// Null once the context has shut down. Callable from any thread.
ORVANE_API std::shared_ptr<Transport> executor_transport(const asio::any_io_executor& executor);

}  // namespace vesk::transport
