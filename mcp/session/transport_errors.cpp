/*
 * Builds the MCPTransportError values with which calls fail, so that kind and wording agree across
 * transports. Bounded waits go through throw_bounds_failure, and bounds_failure turns its throw
 * into an exception_ptr; failed I/O goes through transport_failure. The functions share no state.
 */
#include "mcp/session/transport_errors.hpp"

#include <cerrno>
#include <string>

#include "runtime/bounded_wait.hpp"

namespace orvane::mcp::detail {

MCPTransportError client_shut_down_error() {
  return MCPTransportError(MCPFailure::Closed, "MCP client has been shut down", 0);
}

std::exception_ptr client_shut_down_exception() {
  return std::make_exception_ptr(client_shut_down_error());
}

MCPTransportError cancelled_error() {
  return MCPTransportError(MCPFailure::Cancelled, "MCP RPC cancelled", 0);
}

MCPTransportError deadline_elapsed_error() {
  return MCPTransportError(MCPFailure::Timeout, "MCP RPC deadline elapsed", 0);
}

void throw_bounds_failure(std::chrono::steady_clock::time_point deadline,
                          const std::shared_ptr<graph::CancelToken>& caller_token,
                          const std::shared_ptr<graph::CancelToken>& lifetime_token) {
  // The order ranks the causes: with both tokens cancelled and the deadline past, the call reports
  // Closed, not Cancelled or Timeout.
  if (lifetime_token && lifetime_token->is_cancelled()) throw client_shut_down_error();
  if (caller_token && caller_token->is_cancelled()) throw cancelled_error();
  // No bound was hit, so Timeout would be untrue; a clock exactly at the deadline counts as
  // elapsed.
  if (std::chrono::steady_clock::now() < deadline)
    throw MCPTransportError(MCPFailure::Closed, "MCP RPC bounds waiter completed unexpectedly", 0);
  throw deadline_elapsed_error();
}

std::exception_ptr bounds_failure(const Bounds& bounds) {
  try {
    throw_bounds_failure(bounds.deadline, bounds.caller_token, bounds.lifetime_token);
  } catch (...) {
    return std::current_exception();
  }
}

MCPTransportError transport_failure(std::string_view prefix, const std::system_error& error,
                                    bool stopped) {
  MCPFailure kind = MCPFailure::Io;
  // Tested first, so even ETIMEDOUT becomes Closed once the transport has stopped.
  if (stopped || error.code() == std::error_code(ECANCELED, std::system_category())) {
    kind = MCPFailure::Closed;
  } else if (error.code() == std::error_code(ETIMEDOUT, std::system_category())) {
    kind = MCPFailure::Timeout;
  }
  return MCPTransportError(kind, std::string(prefix) + error.what(), 0);
}

std::string escaped_for_message(std::string_view text, std::size_t max_bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  // The limit counts input bytes, before escaping: 128 bytes may grow to 512 characters, plus the
  // dots.
  const std::string_view shown = text.substr(0, max_bytes);
  std::string out;
  out.reserve(shown.size() + 3);
  for (const char c : shown) {
    // Plain char may be signed; byte 0xE9 would then give a negative index into hex instead of
    // "\xe9".
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    }
  }
  if (shown.size() < text.size()) out += "...";
  return out;
}

}  // namespace orvane::mcp::detail
