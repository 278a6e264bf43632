#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>

#include "interfaces/cancel_token.hpp"
#include "interfaces/export.hpp"
#include "interfaces/mcp_types.hpp"

// Errors shared by every MCP transport, worded in one place.
namespace orvane::mcp::detail {

// The error of every operation refused or ended by shutdown.
ORVANE_API MCPTransportError client_shut_down_error();
// The same, ready to hand to a TransportWorker.
ORVANE_API std::exception_ptr client_shut_down_exception();

// Throws the MCPTransportError describing why a bounded wait ended: Closed
// when the lifetime token is cancelled, Cancelled for the caller's token,
// Timeout once the deadline passed. Never returns.
[[noreturn]] ORVANE_API void throw_bounds_failure(
    std::chrono::steady_clock::time_point deadline,
    const std::shared_ptr<graph::CancelToken>& caller_token,
    const std::shared_ptr<graph::CancelToken>& lifetime_token);

// A failed wait or I/O operation as the transport's error, `prefix` followed
// by the system error's text. Closed when the transport was already stopped
// or the operation was aborted (ECANCELED), Timeout for ETIMEDOUT, Io for
// everything else.
ORVANE_API MCPTransportError transport_failure(std::string_view prefix,
                                               const std::system_error& error, bool stopped);

}  // namespace orvane::mcp::detail
