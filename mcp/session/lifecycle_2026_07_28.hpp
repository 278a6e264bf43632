#pragma once

#include <asio/thread_pool.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "interfaces/export.hpp"
#include "interfaces/mcp_types.hpp"
#include "mcp/client_handlers.hpp"
#include "mcp/features/param_headers.hpp"
#include "mcp/session/lifecycle.hpp"

namespace orvane::mcp::detail {

inline constexpr const char* MODERN_PROTOCOL_VERSION = "2026-07-28";

// The 2026-07-28 lifecycle: no handshake and no session. Every request carries the version,
// the client's capabilities (from its handlers) and its name in params._meta, and on HTTP the
// "MCP-Protocol-Version", "Mcp-Method" and "Mcp-Name" headers; the transport's session state
// is never used. Being ready means the server's "server/discover" answer is known (once per
// client; the first caller's answer is kept). A result's "resultType" is checked, and a
// request whose response stream broke is sent once more under a new id. A result that asks
// for input ("input_required") is answered through the session's handlers, one at a time on a
// thread of this lifecycle's own, and the request sent again with the answers, at most
// max_input_rounds times.
class ORVANE_API Lifecycle_2026_07_28 final : public Lifecycle {
 public:
  // Most tools whose rejected listing is noted, so that each is said once: a server cannot
  // grow the set without end.
  static constexpr std::size_t max_rejected_tools = 1024;

  // `mirror_params`: requests carry their headers, and a "tools/call" the arguments its tool
  // annotates with "x-mcp-header" as "Mcp-Param-*" headers (HTTP). Without it none are built:
  // a stdio server reads the body alone, and its transport drops every header.
  explicit Lifecycle_2026_07_28(bool mirror_params = true) : mirror_params_(mirror_params) {}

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
  bool needs_input(const SentRequest& sent, const json& result) const override;
  asio::awaitable<json, asio::any_io_executor> on_input(ProtocolSession& core, SentRequest sent,
                                                        json result, time_point deadline,
                                                        CancelTokenPtr cancel) override;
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

  // "server/discover" under the caller's bounds, asked once more when it is refused (-32022)
  // for the version its data.supported lists.
  static asio::awaitable<json, asio::any_io_executor> discover_request(ProtocolSession& core,
                                                                       time_point deadline,
                                                                       CancelTokenPtr cancel);

  // The level the server's log messages start at, sent on every later request; "logging/
  // setLevel" does not exist in this revision.
  void set_log_level(std::string level);

  bool mirrors_params() const noexcept { return mirror_params_; }
  // The annotated arguments of tool `name`, from its listing (none: no headers).
  void keep_param_headers(const std::string& name, std::vector<ParamHeader> annotated);
  // Notes that tool `name` was left out of a listing; true only the first time, when the
  // notice is due.
  bool note_rejected(const std::string& name);

  // The params._meta members and headers of one request, for tests and the transports.
  static void stamp_message(json& message, json capabilities, const std::string& client_name,
                            const std::string& log_level, MessageHeaders& headers);

 private:
  static void stamp_envelope(json& message, json capabilities, const std::string& client_name,
                             const std::string& log_level);
  // "MCP-Protocol-Version", "Mcp-Method" and "Mcp-Name" of a stamped message.
  static void add_headers(const json& message, MessageHeaders& headers);
  // The "Mcp-Param-*" headers of a "tools/call" whose tool annotates its arguments.
  void add_param_headers(OutgoingRequest& request);
  // The retry's params of one round of input, answered on the handler thread.
  asio::awaitable<json, asio::any_io_executor> answer_off_thread(ProtocolSession& core,
                                                                 ClientHandlers handlers,
                                                                 std::string method, json params,
                                                                 json result, time_point deadline,
                                                                 CancelTokenPtr cancel);

  const bool mirror_params_;
  mutable std::mutex mutex_;
  std::string log_level_;  // guarded by mutex_
  // Guarded by mutex_: the annotated tools of the last listings, and those rejected.
  std::unordered_map<std::string, std::vector<ParamHeader>> param_headers_;
  std::unordered_set<std::string> rejected_;
  // Started by the first round of input; close() waits for the handler it runs.
  std::unique_ptr<asio::thread_pool> handler_thread_;  // guarded by mutex_
};

// Whether `e` refuses a request for a protocol version although its data.supported lists
// 2026-07-28, the one every such request asks for.
ORVANE_API bool refused_although_spoken(const MCPError& e);

// "Mcp-Name" and "Mcp-Param-*" header values: as they are when plain visible ASCII, otherwise
// (or when they look like the sentinel) "=?base64?...?=".
ORVANE_API std::string header_safe_value(std::string_view value);

}  // namespace orvane::mcp::detail
