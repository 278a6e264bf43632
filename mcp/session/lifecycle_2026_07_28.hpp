#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "interfaces/export.hpp"
#include "interfaces/mcp_types.hpp"
#include "mcp/session/lifecycle.hpp"

namespace orvane::mcp::detail {

inline constexpr const char* MODERN_PROTOCOL_VERSION = "2026-07-28";

// The 2026-07-28 lifecycle: no handshake and no session. Every request carries the version,
// the client's capabilities (from its handlers) and its name in params._meta, and on HTTP the
// "MCP-Protocol-Version", "Mcp-Method" and "Mcp-Name" headers; the transport's session state
// is never used. Being ready means the server's "server/discover" answer is known (once per
// client; the first caller's answer is kept). A result's "resultType" is checked, and a
// request whose response stream broke is sent once more under a new id.
class ORVANE_API Lifecycle_2026_07_28 final : public Lifecycle {
 public:
  asio::awaitable<void, asio::any_io_executor> ready(ProtocolSession& core, ReadyFor asker,
                                                     time_point deadline,
                                                     CancelTokenPtr cancel) override;
  asio::awaitable<bool, asio::any_io_executor> initialize(ProtocolSession& core,
                                                          std::string client_name,
                                                          time_point deadline,
                                                          CancelTokenPtr cancel) override;
  bool must_ready_first(const ProtocolSession& core) const override;
  void stamp(ProtocolSession& core, OutgoingRequest& request) override;
  std::optional<json> on_result(ProtocolSession& core, const SentRequest& sent,
                                const json& result) override;
  asio::awaitable<std::optional<json>, asio::any_io_executor> on_failure(
      ProtocolSession& core, SentRequest sent, std::exception_ptr failure, time_point deadline,
      CancelTokenPtr cancel) override;
  void close(ProtocolSession& core) override;

  // The session ready with what "server/discover" answered (its capabilities and
  // instructions become the InitializeResult's); throws when the server does not speak
  // 2026-07-28.
  void commit_discovery(ProtocolSession& core, const json& result);
  // "server/discover" under the caller's bounds, its result committed.
  asio::awaitable<void, asio::any_io_executor> discover_async(ProtocolSession& core,
                                                              time_point deadline,
                                                              CancelTokenPtr cancel);

  // The level the server's log messages start at, sent on every later request; "logging/
  // setLevel" does not exist in this revision.
  void set_log_level(std::string level);

  // The params._meta members and headers of one request, for tests and the transports.
  static void stamp_message(json& message, const json& capabilities, const std::string& client_name,
                            const std::string& log_level, MessageHeaders& headers);

 private:
  mutable std::mutex mutex_;
  std::string log_level_;  // guarded by mutex_
};

// "Mcp-Name" and "Mcp-Param-*" header values: as they are when plain visible ASCII, otherwise
// (or when they look like the sentinel) "=?base64?...?=".
ORVANE_API std::string header_safe_value(std::string_view value);

}  // namespace orvane::mcp::detail
