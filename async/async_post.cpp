#include <algorithm>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "async/detail/post_operation.hpp"
#include "interfaces/async_http.hpp"
#include "interfaces/deadline.hpp"

namespace orvane::async {

namespace {

using vesk::transport::HttpRequest;
using Clock = std::chrono::steady_clock;

std::string url_for(std::string_view host, std::string_view port, std::string_view target,
                    bool tls) {
  std::string url = tls ? "https://" : "http://";
  const bool bare_ipv6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  if (bare_ipv6) url += '[';
  url += host;
  if (bare_ipv6) url += ']';
  url += ':';
  url += port;
  if (!target.starts_with('/')) url += '/';
  url += target;
  return url;
}

Clock::time_point request_deadline(std::int64_t timeout_ms) {
  if (timeout_ms <= 0) return Clock::time_point::max();
  return deadline_after(std::chrono::milliseconds(timeout_ms));
}

// Copies everything the call keeps while the caller's views are still valid.
HttpRequest make_request(std::string_view method, std::string_view host, std::string_view port,
                         std::string_view target, std::string_view body, HeaderList headers,
                         bool tls, const RequestOptions& options) {
  HttpRequest request;
  request.method = method;
  request.url = url_for(host, port, target, tls);
  request.headers.reserve(headers.size());
  for (auto& [name, value] : headers)
    request.headers.push_back({std::move(name), std::move(value)});
  request.body = body;
  request.deadline = request_deadline(options.timeout_ms);
  // This libcurl cannot reuse an HTTP/2 connection without TLS, so plain http stays on 1.1.
  request.version =
      tls ? vesk::transport::VersionPolicy::Auto : vesk::transport::VersionPolicy::Http1_1;
  request.ca_file = options.tls.ca_file;
  // 0 would hand the choice back to the engine's own limit.
  request.max_header_bytes = std::max<std::uint64_t>(options.max_header_bytes, 1);
  request.verify_peer = !options.tls.insecure_skip_verify;
  vesk::transport::ConnectionSettings& connection = request.connection;
  connection.ca_path = options.tls.ca_path;
  connection.client_cert = options.tls.client_cert;
  connection.client_key = options.tls.client_key;
  connection.key_password = options.tls.key_password;
  connection.proxy = options.proxy;
  connection.no_proxy = options.no_proxy;
  return request;
}

detail::ResponseLimits limits_of(const RequestOptions& options) {
  return {options.max_header_bytes, options.max_body_bytes};
}

detail::CallControls controls_of(const RequestOptions& options) {
  return {options.stop, options.engine_executor};
}

asio::awaitable<HttpResponse, asio::any_io_executor> post_with_sink(asio::any_io_executor executor,
                                                                    HttpRequest request,
                                                                    detail::ResponseLimits limits,
                                                                    ResponseSink sink,
                                                                    detail::CallControls controls) {
  return detail::async_post_call(std::move(executor), std::move(request), limits, std::move(sink),
                                 std::move(controls),
                                 asio::use_awaitable_t<asio::any_io_executor>{});
}

asio::awaitable<HttpResponse, asio::any_io_executor> post_buffered(asio::any_io_executor executor,
                                                                   HttpRequest request,
                                                                   detail::ResponseLimits limits,
                                                                   std::size_t initial_reserve,
                                                                   detail::CallControls controls) {
  // The call never touches the sink after it completed, and until then this frame is waiting
  // for it, so the sink may refer to `body`.
  std::string body;
  ResponseSink sink;
  sink.on_head = [&body, initial_reserve](const HttpResponse& head) {
    if (const auto length = detail::declared_length(head.headers))
      body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, initial_reserve)));
    return true;
  };
  sink.on_body = [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  HttpResponse response = co_await post_with_sink(std::move(executor), std::move(request), limits,
                                                  std::move(sink), std::move(controls));
  response.body = std::move(body);
  co_return response;
}

}  // namespace

asio::awaitable<HttpResponse, asio::any_io_executor> async_post(
    asio::any_io_executor executor, std::string_view host, std::string_view port,
    std::string_view target, std::string_view body, HeaderList headers, bool tls,
    RequestOptions options) {
  return post_buffered(
      std::move(executor),
      make_request("POST", host, port, target, body, std::move(headers), tls, options),
      limits_of(options), options.initial_body_reserve, controls_of(options));
}

asio::awaitable<HttpResponse, asio::any_io_executor> async_post_streamed(
    asio::any_io_executor executor, std::string_view host, std::string_view port,
    std::string_view target, std::string_view body, HeaderList headers, bool tls,
    RequestOptions options, ResponseSink sink) {
  return post_with_sink(
      std::move(executor),
      make_request("POST", host, port, target, body, std::move(headers), tls, options),
      limits_of(options), std::move(sink), controls_of(options));
}

asio::awaitable<HttpResponse, asio::any_io_executor> async_request(
    asio::any_io_executor executor, std::string_view method, std::string_view host,
    std::string_view port, std::string_view target, std::string_view body, HeaderList headers,
    bool tls, RequestOptions options) {
  return post_buffered(
      std::move(executor),
      make_request(method, host, port, target, body, std::move(headers), tls, options),
      limits_of(options), options.initial_body_reserve, controls_of(options));
}

asio::awaitable<HttpResponse, asio::any_io_executor> async_request_streamed(
    asio::any_io_executor executor, std::string_view method, std::string_view host,
    std::string_view port, std::string_view target, std::string_view body, HeaderList headers,
    bool tls, RequestOptions options, ResponseSink sink) {
  return post_with_sink(
      std::move(executor),
      make_request(method, host, port, target, body, std::move(headers), tls, options),
      limits_of(options), std::move(sink), controls_of(options));
}

}  // namespace orvane::async
