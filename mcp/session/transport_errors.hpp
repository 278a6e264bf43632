#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "interfaces/cancel_token.hpp"
#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "interfaces/mcp_types.hpp"

// Errors shared by every MCP transport, worded in one place.
namespace orvane::mcp::detail {

// The error of every operation refused or ended by shutdown.
ORVANE_API MCPTransportError client_shut_down_error();
// The same, ready to hand to a TransportWorker.
ORVANE_API std::exception_ptr client_shut_down_exception();

// The error of a call whose caller cancelled it (its token, or terminal
// cancellation of the awaiting coroutine): Cancelled "MCP RPC cancelled".
ORVANE_API MCPTransportError cancelled_error();

// The error of a call whose caller's deadline passed: Timeout "MCP RPC
// deadline elapsed".
ORVANE_API MCPTransportError deadline_elapsed_error();

// Throws the MCPTransportError describing why a bounded wait ended: Closed
// when the lifetime token is cancelled, Cancelled for the caller's token,
// Timeout once the deadline passed. Never returns.
[[noreturn]] ORVANE_API void throw_bounds_failure(
    std::chrono::steady_clock::time_point deadline,
    const std::shared_ptr<graph::CancelToken>& caller_token,
    const std::shared_ptr<graph::CancelToken>& lifetime_token);

struct Bounds;

// The error throw_bounds_failure throws for `bounds`, as race_bounds
// (runtime/bounded_wait.hpp) takes it.
ORVANE_API std::exception_ptr bounds_failure(const Bounds& bounds);

// A failed wait or I/O operation as the transport's error, `prefix` followed
// by the system error's text. Closed when the transport was already stopped
// or the operation was aborted (ECANCELED), Timeout for ETIMEDOUT, Io for
// everything else.
ORVANE_API MCPTransportError transport_failure(std::string_view prefix,
                                               const std::system_error& error, bool stopped);

// A request that carried a session id was answered 404: the server no
// longer knows the session (it expired, or the server restarted). Kind
// HttpStatus, status 404. It hands the request back, so that the protocol
// session can send it again in a new session.
class ORVANE_API SessionExpiredError : public MCPTransportError {
 public:
  SessionExpiredError(std::string message, json request)
      : MCPTransportError(MCPFailure::HttpStatus, std::move(message), 404),
        request_(std::move(request)) {}

  // The request that found the session gone; empty once taken.
  json take_request() noexcept { return std::move(request_); }

 private:
  json request_;
};

// A response stream that ended or broke before its answer, in a revision without sessions to
// resume it in: Io. It hands the request back, to be sent again under a new id.
class ORVANE_API StreamBrokenError : public MCPTransportError {
 public:
  StreamBrokenError(std::string message, json request)
      : MCPTransportError(MCPFailure::Io, std::move(message), 0), request_(std::move(request)) {}

  // The request whose answer never came; empty once taken.
  json take_request() noexcept { return std::move(request_); }

 private:
  json request_;
};

// Text from a peer made safe to quote in an error message: bytes outside
// printable ASCII become \xHH, a backslash becomes \\, and at most
// `max_bytes` of the input are quoted ("..." marks the cut).
ORVANE_API std::string escaped_for_message(std::string_view text, std::size_t max_bytes = 128);

}  // namespace orvane::mcp::detail
