#pragma once
// The subscriptions/listen stream of protocol 2026-07-28: what the handlers and the resource
// subscriptions ask the server to send, on one long-lived request in place of the GET stream
// and "resources/subscribe".
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>

#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "mcp/client_handlers.hpp"
#include "mcp/session/protocol_session.hpp"

namespace orvane::mcp::detail {

// The "notifications" filter of a listen request: each list-changed kind whose listener is
// set (all three with on_notification set, which sees those without one) and the resource
// URIs subscribed. An empty object asks for nothing.
ORVANE_API json listen_filter(const ClientHandlers& handlers, const std::set<std::string>& uris);

// What of `asked` the server's acknowledged filter grants: the kinds and URIs in both. A
// member the server names that was not asked for is ignored.
ORVANE_API json granted_filter(const json& asked, const json& acknowledged);

// One session's listen stream. Opened after the session is ready under 2026-07-28 when the
// filter asks for anything (ensure(), from every operation); opened again, under a new id,
// with the new filter when a subscription changes (the old request cancelled first: on stdio
// by "notifications/cancelled", over HTTP by closing its stream). A stream that breaks is
// opened again after a backoff (min_backoff doubling to max_backoff, started over after a
// stream that lasted); one the server ends with its result is opened again by the next
// operation; one it refuses (an error answer, an HTTP 4xx) is not, until the filter changes. Closed
// with the session: its end never waits for the stream.
//
// Threads: every member may be called from any thread. The stream runs on the dispatcher's
// event thread; its acknowledgement arrives on the transport's thread inside deliver().
class ORVANE_API Subscriptions {
 public:
  static constexpr std::chrono::milliseconds min_backoff{500};
  static constexpr std::chrono::milliseconds max_backoff{30'000};
  // How long a subscription change waits for the server's acknowledgement at most.
  static constexpr std::chrono::milliseconds acknowledgement_timeout{10'000};
  // Resource URIs one session may subscribe to at once.
  static constexpr std::size_t max_resource_subscriptions = 1024;

  explicit Subscriptions(ProtocolSession& session);
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;
  ~Subscriptions();

  // Opens the stream when the session speaks 2026-07-28, the filter asks for anything and no
  // stream is open or refused. Cheap when there is nothing to do.
  void ensure(ProtocolSession& session);

  // Adds (`add`) or removes `uri` and opens the stream again with the new filter, then waits
  // for the acknowledgement under the call's bounds (at most acknowledgement_timeout).
  // Throws MCPTransportError Protocol when the server declines to watch an added URI
  // ("MCP server declined the subscription to <uri>"), or when the stream ends before it
  // acknowledges; std::length_error past max_resource_subscriptions.
  asio::awaitable<void, asio::any_io_executor> change(ProtocolSession& session, std::string uri,
                                                      bool add, CallOptions options);

  // What the server agreed to send on the open stream; null until it acknowledged.
  json granted() const;
  // Whether session speaks 2026-07-28 (chosen and ready).
  static bool modern(const ProtocolSession& session);

  struct State;

 private:
  // Starts the stream of a new generation under the state's lock; `replaced` gets the token of
  // the stream it replaces, for the caller to cancel after the lock.
  void open_locked(ProtocolSession& session, json filter,
                   std::shared_ptr<graph::CancelToken>& replaced);

  std::shared_ptr<State> state_;
};

}  // namespace orvane::mcp::detail
