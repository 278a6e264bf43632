#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "interfaces/cancel_token.hpp"
#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "interfaces/mcp_types.hpp"
#include "mcp/client_handlers.hpp"
#include "mcp/client_info.hpp"
#include "mcp/session/lifecycle.hpp"
#include "mcp/session/result_cache.hpp"
#include "mcp/session/transport.hpp"
#include "mcp/session/transport_errors.hpp"

namespace orvane::mcp {
namespace detail {

class Subscriptions;

// The protocol revisions this client speaks, newest first: it asks for the
// first, and a server that answers one not listed fails the handshake.
inline constexpr std::array<std::string_view, 4> supported_protocol_versions = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

enum class SessionState : std::int32_t {
  Uninitialized = 0,
  Initializing = 1,
  Initialized = 2,
  ShutDown = 3,
};

// A coroutine waiting for the next change of ClientMetadata::state: its
// timer never expires and is cancelled on its own executor to wake it.
struct StateWaiter {
  explicit StateWaiter(const asio::any_io_executor& executor)
      : timer(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool woken = false;  // set on the timer's executor, before the cancel
};

// State shared by the session's handshake and tool operations.
struct ClientMetadata {
  std::mutex mutex;
  SessionState state = SessionState::Uninitialized;
  InitializeResult initialize_result;
  std::unordered_map<std::string, json> output_schemas;  // tool name -> schema or null
  // Listed tools whose execution.taskSupport is "required": call_tool makes them tasks.
  std::unordered_set<std::string> task_tools;
  // Every page of tools/list was read since the session began.
  bool tools_listed = false;
  // Coroutines waiting for another caller's handshake, guarded by mutex.
  std::vector<std::shared_ptr<StateWaiter>> state_waiters;
  // Client name of the last committed handshake, which a renewal repeats.
  std::string client_name = DEFAULT_CLIENT_NAME;
  // Handshakes committed so far (written under mutex). A request remembers
  // the count it was sent under, so that of all requests that find one
  // server session gone only the first starts a new one.
  std::atomic<std::uint64_t> handshakes{0};
  // Set while a server session that was lost has not been replaced: raw
  // calls then run the handshake first instead of going out without one.
  std::atomic<bool> session_lost{false};

  // Wakes every waiting coroutine. Called after each
  // change of state, without mutex held.
  void notify_state_changed();
};

// The error of a result that does not parse: MCPTransportError(Protocol, "MCP invalid result: "
// and the parser's message).
ORVANE_API MCPTransportError invalid_result_error(const std::exception& parse_failure);

// T::from_json, with any failure reported as invalid_result_error: the one result parser of
// every operation.
template <class T>
T parse_mcp_result(const json& result) {
  try {
    return T::from_json(result);
  } catch (const std::exception& e) {
    throw invalid_result_error(e);
  }
}

// The protocol core: numbers and wraps JSON-RPC requests over one transport, checks response
// envelopes, tracks the calls in flight and tells the server of those given up. Making the
// session ready (the handshake), stamping requests and looking at outcomes (renewal of a lost
// session) are its Lifecycle's. Shared by the client, its tools and hook transports; the
// operations are free functions over it (mcp/features/).
//
// Threads: every operation may be called from any thread or coroutine,
// concurrently with the others, shutdown() included while calls are in
// flight. Request ids and the shut-down flag are atomic; metadata's mutex
// guards the handshake state, its result and the cached output schemas, and
// is never held across an await or a transport call. Under the 2025-11-25
// lifecycle concurrent handshakes become one: the caller that claims it sends
// "initialize", the others wait on a StateWaiter and are woken on their own
// executors. Matching answers to
// concurrent requests is the transport's task. A coroutine form completes on
// the executor of the coroutine that awaits it (the transport hands the
// result back from its worker thread); a blocking form runs its coroutine
// form on the calling thread and returns there.
class ORVANE_API ProtocolSession {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // Attaches a dispatcher with `handlers` to `transport`. Without a lifecycle, the session
  // speaks 2025-11-25, driving the transport's SessionControls when it offers them.
  explicit ProtocolSession(std::shared_ptr<Transport> transport, ClientHandlers handlers = {},
                           std::unique_ptr<Lifecycle> lifecycle = nullptr);
  ProtocolSession(const ProtocolSession&) = delete;
  ProtocolSession& operator=(const ProtocolSession&) = delete;

  // Coroutine forms take their arguments by value: a lazy frame that kept a
  // reference would dangle as soon as a caller passed a temporary.

  // Raw JSON-RPC call; returns the response's "result". Refuses without
  // sending when shut down (Closed), when `cancel` is already cancelled
  // (Cancelled) or the deadline has passed (Timeout). The transport enforces
  // the deadline and token while the exchange runs. A malformed answer fails
  // this call only. The lifecycle may hold the call back until the session is
  // ready and may send it again: under 2025-11-25, when the server has lost an
  // initialized session (HTTP 404), a new handshake runs under the same bounds
  // and the request is sent once more, and after a lost session that is not
  // yet replaced the call runs the handshake first. A call given up (Cancelled,
  // Timeout, Closed) is never sent again.
  asio::awaitable<json, asio::any_io_executor> rpc_call_async(
      std::string method, json params, time_point deadline,
      std::shared_ptr<graph::CancelToken> cancel);

  // rpc_call_async with every option of a call: `options.on_progress` gets a progress token of
  // this request's own; a call cancelled or timed out while the server has it is followed by
  // "notifications/cancelled" (never for "initialize"), and its late answer is dropped.
  asio::awaitable<json, asio::any_io_executor> rpc_call_async(std::string method, json params,
                                                              CallOptions options);

  // rpc_call_async, and how many rounds of input (2026-07-28 "input_required") the result took:
  // such a result rests on the answers given, which no cache may keep.
  struct CountedResult {
    json result;
    int input_rounds = 0;
  };
  asio::awaitable<CountedResult, asio::any_io_executor> rpc_call_counted_async(std::string method,
                                                                               json params,
                                                                               CallOptions options);

  // Sends a request whose answer nobody waits for (the dispatcher drops it): to stop work at the
  // server that a caller gave up. Nothing is sent after shutdown.
  void post_request(std::string method, json params);

  // Blocking rpc_call_async with no deadline and no token.
  json rpc_call(const std::string& method, const json& params);

  // Checks the envelope of the response to request `id` and returns its
  // result; throws MCPTransportError(Protocol) or MCPError.
  static json validate_response(const json& response, std::int64_t id);

  // Handshake: "initialize" then "notifications/initialized", once per
  // session however many callers ask concurrently.
  asio::awaitable<bool, asio::any_io_executor> initialize_async(std::string client_name);
  // The same handshake, its "initialize" request bounded by `deadline` and
  // `cancel`: the implicit handshake of an operation with bounds of its own.
  asio::awaitable<bool, asio::any_io_executor> initialize_async(
      std::string client_name, time_point deadline, std::shared_ptr<graph::CancelToken> cancel);
  bool initialize(const std::string& client_name);
  InitializeResult get_initialize_result() const;
  bool is_initialized() const;

  // Tool operations (mcp/features/tools.hpp, whose free functions these forward to, with
  // every option); each runs the implicit handshake first.
  asio::awaitable<ListToolsPage, asio::any_io_executor> list_tools_async(
      std::optional<std::string> cursor);
  ListToolsPage list_tools(const std::optional<std::string>& cursor);
  std::vector<ToolDefinition> get_tool_definitions();
  asio::awaitable<json, asio::any_io_executor> call_tool_async(std::string name, json arguments);
  json call_tool(const std::string& name, const json& arguments);
  asio::awaitable<CallToolResult, asio::any_io_executor> call_tool_result_async(std::string name,
                                                                                json arguments);
  CallToolResult call_tool_result(const std::string& name, const json& arguments);

  // Sets the shut-down flag and state, tells the server of every call in flight
  // ("notifications/cancelled", which the transport sends before it closes, within a short
  // bound), lets the lifecycle end the server's session, then shuts the transport down.
  void shutdown();

  // Makes the session ready for an operation under its bounds (the implicit handshake).
  asio::awaitable<void, asio::any_io_executor> ready_async(
      time_point deadline, std::shared_ptr<graph::CancelToken> cancel);

  // A request of the lifecycle itself ("initialize"): not readied, never cancelled, its
  // outcome not shown to the lifecycle.
  asio::awaitable<json, asio::any_io_executor> call_for_lifecycle_async(std::string method,
                                                                        json params,
                                                                        CallOptions options);

  bool is_shut_down() const noexcept { return shut_down_.load(); }
  Lifecycle& lifecycle() const noexcept { return *lifecycle_; }
  const std::shared_ptr<Transport>& get_transport() const noexcept { return transport_; }
  const std::shared_ptr<ClientMetadata>& get_metadata() const noexcept { return metadata_; }
  Dispatcher& dispatcher() const noexcept { return *dispatcher_; }
  const std::shared_ptr<Dispatcher>& shared_dispatcher() const noexcept { return dispatcher_; }
  // The subscriptions/listen stream of 2026-07-28 (mcp/features/subscriptions.cpp), made on
  // first use; ended with the session.
  Subscriptions& subscriptions();
  // The results kept while fresh, consulted by every operation's request (mcp/features/paging).
  ResultCache& results() const noexcept { return *results_; }
  const std::shared_ptr<ResultCache>& shared_results() const noexcept { return results_; }

 private:
  // rpc_call_async; `handshake` marks the lifecycle's own requests, which neither ready the
  // session nor show their outcome to the lifecycle.
  asio::awaitable<json, asio::any_io_executor> call_async(
      std::string method, json params, CallOptions options, bool handshake,
      std::shared_ptr<int> input_rounds_out = nullptr);
  // The calls the server may be working on, by request id ("initialize" aside): whoever
  // takes an id out sends its "notifications/cancelled", the call that failed or shutdown().
  void add_in_flight(std::int64_t id);
  bool take_in_flight(std::int64_t id);

  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<ClientMetadata> metadata_;
  std::unique_ptr<Lifecycle> lifecycle_;
  std::atomic<bool> shut_down_{false};
  std::mutex in_flight_mutex_;  // guards in_flight_ alone
  std::vector<std::int64_t> in_flight_;
  const std::shared_ptr<ResultCache> results_ = std::make_shared<ResultCache>();
  std::mutex subscriptions_mutex_;  // guards subscriptions_ alone
  // Last: destroyed first, which stops the stream.
  std::shared_ptr<Subscriptions> subscriptions_;
};

}  // namespace detail
}  // namespace orvane::mcp
