#pragma once

#include <memory>
#include <string>

#include "interfaces/export.hpp"
#include "interfaces/mcp_types.hpp"
#include "mcp/session/lifecycle.hpp"
#include "mcp/session/session_controls.hpp"
#include "mcp/session/transport_errors.hpp"

namespace orvane::mcp::detail {

// The handshake's answer named a revision that needs no handshake (2026-07-28): the
// handshake fails as for any revision this lifecycle does not speak, and a chooser of eras
// may take the server as one of that revision.
class ORVANE_API HandshakeAnsweredLaterRevision : public MCPTransportError {
 public:
  using MCPTransportError::MCPTransportError;
};

// The 2025-11-25 lifecycle: one "initialize" request and one "notifications/initialized"
// per session, shared by concurrent callers; a session the server lost (SessionExpiredError)
// is replaced by a new handshake under the failed call's bounds and the request sent once
// more; a raw call after such a loss runs the handshake first. A caller that waits for
// another caller's handshake waits under its own deadline and token (looked at every 20 ms).
// Once the HTTP transport saw the loss, it refuses every request but
// "initialize" until a new session is answered: such a request waits for the new session
// like one answered 404, and is never sent without the session id. The transport's session state
// (reader or GET stream, session id, version, DELETE) is driven through `controls`.
class ORVANE_API Lifecycle_2025_11_25 final : public Lifecycle {
 public:
  // `controls` may be null: a plain message channel.
  explicit Lifecycle_2025_11_25(std::shared_ptr<SessionControls> controls);

  // An operation's handshake goes with the default client name, a held-back request's with
  // the name of the last committed one.
  asio::awaitable<void, asio::any_io_executor> ready(ProtocolSession& core, ReadyFor asker,
                                                     time_point deadline,
                                                     CancelTokenPtr cancel) override;
  asio::awaitable<bool, asio::any_io_executor> initialize(ProtocolSession& core,
                                                          std::string client_name,
                                                          time_point deadline,
                                                          CancelTokenPtr cancel) override;
  bool must_ready_first(const ProtocolSession& core) const override;
  // The handshake count the request goes under; no members or headers of its own (the HTTP
  // transport sends the session id and version it was told).
  void stamp(ProtocolSession& core, OutgoingRequest& request) override;
  std::optional<json> on_result(ProtocolSession& core, const SentRequest& sent,
                                const json& result) override;
  asio::awaitable<std::optional<json>, asio::any_io_executor> on_failure(
      ProtocolSession& core, SentRequest sent, std::exception_ptr failure, time_point deadline,
      CancelTokenPtr cancel) override;
  void close(ProtocolSession& core) override;

 private:
  asio::awaitable<bool, asio::any_io_executor> handshake_async(ProtocolSession& core,
                                                               std::string client_name,
                                                               time_point deadline,
                                                               CancelTokenPtr cancel);
  // A request sent under handshake number `handshakes` found the server's session gone: the
  // first such request drops it, then every one joins the new handshake.
  asio::awaitable<void, asio::any_io_executor> renew_session_async(ProtocolSession& core,
                                                                   std::uint64_t handshakes,
                                                                   time_point deadline,
                                                                   CancelTokenPtr cancel);
  json build_initialize_params(ProtocolSession& core, const std::string& client_name) const;
  void commit_initialize_result(ProtocolSession& core, InitializeResult result,
                                std::string client_name);
  void reset_after_failure(ProtocolSession& core);
  void reset_controls();

  const std::shared_ptr<SessionControls> controls_;
};

}  // namespace orvane::mcp::detail
