#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "interfaces/cancel_token.hpp"
#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "interfaces/mcp_types.hpp"

namespace orvane::mcp::detail {

struct TransportCapabilities {
  bool concurrent_requests = true;
  bool notifications = true;
  bool bounded_exchange = true;
};

// A connection to one MCP server, shared by a ProtocolSession.
class ORVANE_API Transport {
 public:
  virtual ~Transport();

  virtual TransportCapabilities capabilities() const = 0;

  // Sends one request object and completes with the whole response object
  // that answers it. Enforces `deadline` (Timeout) and `cancel` (Cancelled,
  // also for terminal cancellation of the awaiting coroutine); after
  // shutdown fails with Closed. Other failures: MCPTransportError of kind
  // Io, HttpStatus or Protocol; SessionExpiredError when the server no
  // longer knows the session the request was sent in.
  virtual asio::awaitable<json, asio::any_io_executor> exchange(
      json request, std::chrono::steady_clock::time_point deadline,
      std::shared_ptr<graph::CancelToken> cancel) = 0;

  // Sends one notification; no response is awaited.
  virtual asio::awaitable<void, asio::any_io_executor> notify(json message) = 0;

  // The protocol version the server answered in initialize.
  virtual void negotiated_version(const std::string& version);

  // Drops per-connection protocol state after a failed handshake, or before
  // the handshake that replaces a session the server lost. A malformed
  // answer does not reset: it fails its own call only.
  virtual void reset() = 0;

  // Closes the transport; exchanges in flight and later ones fail with Closed.
  virtual void shutdown() = 0;
};

}  // namespace orvane::mcp::detail
