#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "interfaces/cancel_token.hpp"
#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "interfaces/mcp_types.hpp"
#include "mcp/session/dispatcher.hpp"
#include "mcp/session/lifecycle.hpp"

namespace orvane::mcp::detail {

// A message channel to one MCP server, shared by a ProtocolSession: it sends any JSON-RPC
// message and hands every message it receives to its Dispatcher, which routes it. What a
// transport keeps of a server session beyond that (SessionControls) is its lifecycle's.
//
// Who calls what: the session attaches its dispatcher before the first message is sent
// (until then the transport uses a dispatcher of its own, which answers nothing); exchange(),
// send() and post() may then run from any thread or coroutine, concurrently with each other
// and with shutdown(). Coroutine forms complete on the executor of the coroutine that awaits
// them; the transport's own I/O runs on its worker thread (and, over HTTP, on the engine's I/O
// thread, where event-stream messages are delivered). The dispatcher is called on those
// threads, one message at a time per stream, in arrival order.
// The "notifications/cancelled" that tells the server request `id` (of `method`) is no longer
// awaited after it ended with `failure`: for a call its caller cancelled (Cancelled) or whose
// deadline passed (Timeout). None for other failures, nor for "initialize", which a client
// may not cancel.
ORVANE_API std::optional<json> cancellation_notice(std::int64_t id, std::string_view method,
                                                   MCPFailure failure);

class ORVANE_API Transport {
 public:
  Transport();
  virtual ~Transport();

  // Replaces the transport's dispatcher; before the first message is sent.
  void attach(std::shared_ptr<Dispatcher> dispatcher);
  Dispatcher& dispatcher() const noexcept { return *dispatcher_; }

  // Sends one request object (with an integer "id") and completes with the response that the
  // dispatcher routed to it. Enforces `deadline` (Timeout) and `cancel` (Cancelled, also for
  // terminal cancellation of the awaiting coroutine); after shutdown fails with Closed. Other
  // failures: MCPTransportError of kind Io, HttpStatus or Protocol; SessionExpiredError when
  // the server no longer knows the session the request was sent in (for its lifecycle).
  virtual asio::awaitable<json, asio::any_io_executor> exchange(
      json request, std::chrono::steady_clock::time_point deadline,
      std::shared_ptr<graph::CancelToken> cancel) = 0;

  // exchange() of a request with the headers its lifecycle stamped on it; a channel without
  // per-message headers sends the message alone.
  virtual asio::awaitable<json, asio::any_io_executor> exchange_stamped(
      OutgoingRequest request, std::chrono::steady_clock::time_point deadline,
      std::shared_ptr<graph::CancelToken> cancel);

  // Sends one notification or response; no answer is awaited.
  virtual asio::awaitable<void, asio::any_io_executor> send(json message) = 0;

  // send() without waiting for it: for answers to server requests and cancellations, whose
  // failure nobody could act on. Dropped after shutdown.
  virtual void post(json message) = 0;

  // Closes the transport; exchanges in flight and later ones fail with Closed.
  virtual void shutdown() = 0;

 protected:
  std::shared_ptr<Dispatcher> dispatcher_;
};

}  // namespace orvane::mcp::detail
