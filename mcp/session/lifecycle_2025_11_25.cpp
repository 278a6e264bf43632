// The 2025-11-25 lifecycle: the initialize handshake, shared by concurrent callers, and the
// renewal of a session the server lost.
#include "mcp/session/lifecycle_2025_11_25.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "interfaces/run_sync.hpp"
#include "mcp/session/protocol_session.hpp"
#include "mcp/session/transport_errors.hpp"

namespace orvane::mcp::detail {
namespace {

[[noreturn]] void throw_shut_down() { throw client_shut_down_error(); }

// How often a caller waiting for another caller's handshake looks at its token.
constexpr std::chrono::milliseconds token_poll{20};

// The server may answer an older revision than the one asked for; one this
// client does not speak ends the handshake, as the lifecycle asks.
void check_protocol_version(const std::string& answered) {
  if (std::find(supported_protocol_versions.begin(), supported_protocol_versions.end(), answered) !=
      supported_protocol_versions.end()) {
    return;
  }
  std::string spoken;
  for (const std::string_view version : supported_protocol_versions) {
    if (!spoken.empty()) spoken += ", ";
    spoken += version;
  }
  std::string message = "MCP server answered protocol version \"" +
                        escaped_for_message(answered, 64) + "\", but this client asked for " +
                        std::string(supported_protocol_versions.front()) + " and speaks only " +
                        spoken;
  if (answered == "2026-07-28")
    throw HandshakeAnsweredLaterRevision(MCPFailure::Protocol, std::move(message), 0);
  throw MCPTransportError(MCPFailure::Protocol, std::move(message), 0);
}

// Runs `release` on scope exit unless disarmed.
template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F release) : release_(std::move(release)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (armed_) release_();
  }
  void disarm() { armed_ = false; }

 private:
  F release_;
  bool armed_ = true;
};

}  // namespace

Lifecycle_2025_11_25::Lifecycle_2025_11_25(std::shared_ptr<SessionControls> controls)
    : controls_(std::move(controls)) {}

json Lifecycle_2025_11_25::build_initialize_params(ProtocolSession& core,
                                                   const std::string& client_name) const {
  json client_info = json::object();
  client_info["name"] = client_name;
  client_info["version"] = CLIENT_VERSION;
  json params = json::object();
  params["protocolVersion"] = std::string(supported_protocol_versions.front());
  params["capabilities"] = core.dispatcher().capabilities();
  params["clientInfo"] = std::move(client_info);
  return params;
}

asio::awaitable<void, asio::any_io_executor> Lifecycle_2025_11_25::ready(ProtocolSession& core,
                                                                         ReadyFor asker,
                                                                         time_point deadline,
                                                                         CancelTokenPtr cancel) {
  std::string client_name = DEFAULT_CLIENT_NAME;
  if (asker == ReadyFor::Request) {
    const std::shared_ptr<ClientMetadata>& metadata = core.get_metadata();
    std::lock_guard lock(metadata->mutex);
    client_name = metadata->client_name;
  }
  co_await handshake_async(core, std::move(client_name), deadline, std::move(cancel));
}

asio::awaitable<bool, asio::any_io_executor> Lifecycle_2025_11_25::initialize(
    ProtocolSession& core, std::string client_name, time_point deadline, CancelTokenPtr cancel) {
  return handshake_async(core, std::move(client_name), deadline, std::move(cancel));
}

bool Lifecycle_2025_11_25::must_ready_first(const ProtocolSession& core) const {
  return core.get_metadata()->session_lost.load();
}

void Lifecycle_2025_11_25::stamp(ProtocolSession& core, OutgoingRequest& request) {
  request.epoch = core.get_metadata()->handshakes.load();
}

std::optional<json> Lifecycle_2025_11_25::on_result(ProtocolSession&, const SentRequest&,
                                                    const json&) {
  return std::nullopt;
}

asio::awaitable<std::optional<json>, asio::any_io_executor> Lifecycle_2025_11_25::on_failure(
    ProtocolSession& core, SentRequest sent, std::exception_ptr failure, time_point deadline,
    CancelTokenPtr cancel) {
  // Only a session that a handshake opened is renewed, and a request is sent again once.
  if (sent.epoch == 0 || sent.resends > 0) co_return std::nullopt;
  std::optional<json> again;
  try {
    std::rethrow_exception(failure);
  } catch (SessionExpiredError& e) {
    again.emplace(e.take_request());
  } catch (...) {
    co_return std::nullopt;
  }
  co_await renew_session_async(core, sent.epoch, deadline, std::move(cancel));
  co_return again;
}

void Lifecycle_2025_11_25::close(ProtocolSession&) {
  if (controls_) controls_->end_session();
}

void Lifecycle_2025_11_25::reset_controls() {
  if (controls_) controls_->reset();
}

asio::awaitable<bool, asio::any_io_executor> Lifecycle_2025_11_25::handshake_async(
    ProtocolSession& core, std::string client_name, time_point deadline, CancelTokenPtr cancel) {
  const std::shared_ptr<ClientMetadata> metadata = core.get_metadata();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    if (core.is_shut_down()) throw_shut_down();
    SessionState seen;
    std::shared_ptr<StateWaiter> waiter;
    {
      std::lock_guard lock(metadata->mutex);
      seen = metadata->state;
      if (seen == SessionState::Uninitialized) metadata->state = SessionState::Initializing;
      if (seen == SessionState::Initializing) {
        // Registered under the lock that read the state, so that the change
        // that ends the other caller's handshake cannot be missed.
        waiter = std::make_shared<StateWaiter>(executor);
        metadata->state_waiters.push_back(waiter);
      }
    }
    if (seen == SessionState::Initialized) co_return true;
    if (seen == SessionState::Uninitialized) break;
    // The shut-down flag is set before the state, so ShutDown here means the
    // flag check above would report it.
    if (seen == SessionState::ShutDown) throw_shut_down();
    // Another caller holds the claim: wait, without the lock, for the state
    // to change (its commit, its failure reset, or shutdown).
    // Unlisted however the wait ends, also when the frame is destroyed.
    ScopeGuard unlist([&metadata, &waiter] {
      std::lock_guard lock(metadata->mutex);
      std::erase(metadata->state_waiters, waiter);
    });
    // Under this caller's own bounds: its deadline, and its token, looked at every so often.
    if (cancel) {
      waiter->timer.expires_at(std::min(deadline, std::chrono::steady_clock::now() + token_poll));
    } else if (deadline != time_point::max()) {
      waiter->timer.expires_at(deadline);
    }
    auto [error] = co_await waiter->timer.async_wait(
        asio::experimental::as_tuple(asio::use_awaitable_t<asio::any_io_executor>()));
    if (waiter->woken) continue;
    // Not woken: cancelled from outside, which ends the wait with its error.
    if (error) throw std::system_error(error, "co_await");
    if ((cancel && cancel->is_cancelled()) || std::chrono::steady_clock::now() >= deadline)
      throw_bounds_failure(deadline, cancel, nullptr);
  }

  // This caller owns the claim now. Unless the handshake commits, the
  // failure reset releases it: on an exception (which then propagates
  // unchanged), and also when the coroutine frame is destroyed while
  // suspended, so the other callers never poll on an orphaned claim.
  ScopeGuard claim([this, &core] { reset_after_failure(core); });
  json params = build_initialize_params(core, client_name);
  CallOptions options;
  options.deadline = deadline;
  options.cancel = std::move(cancel);
  json answer =
      co_await core.call_for_lifecycle_async("initialize", std::move(params), std::move(options));
  InitializeResult result = parse_mcp_result<InitializeResult>(answer);
  check_protocol_version(result.protocol_version);
  if (controls_) controls_->negotiated_version(result.protocol_version);
  json notification = json::object();
  notification["jsonrpc"] = "2.0";
  notification["method"] = "notifications/initialized";
  notification["params"] = json::object();
  const std::shared_ptr<Transport> transport = core.get_transport();
  co_await transport->send(std::move(notification));
  commit_initialize_result(core, std::move(result), std::move(client_name));
  claim.disarm();
  // What the server sends outside the calls matters only to handlers and listeners.
  if (controls_ && core.dispatcher().handlers().any()) controls_->listen();
  co_return true;
}

asio::awaitable<void, asio::any_io_executor> Lifecycle_2025_11_25::renew_session_async(
    ProtocolSession& core, std::uint64_t handshakes, time_point deadline, CancelTokenPtr cancel) {
  const std::shared_ptr<ClientMetadata> metadata = core.get_metadata();
  std::string client_name;
  {
    std::lock_guard lock(metadata->mutex);
    client_name = metadata->client_name;
    // Later requests of the same lost session find a new one under way or
    // already committed, and only join it.
    if (metadata->state == SessionState::Initialized && metadata->handshakes == handshakes) {
      metadata->state = SessionState::Uninitialized;
      metadata->session_lost = true;
      // The new "initialize" goes out without the old session id and version.
      reset_controls();
    }
  }
  co_await handshake_async(core, std::move(client_name), deadline, std::move(cancel));
}

void Lifecycle_2025_11_25::commit_initialize_result(ProtocolSession& core, InitializeResult result,
                                                    std::string client_name) {
  const std::shared_ptr<ClientMetadata>& metadata = core.get_metadata();
  {
    std::lock_guard lock(metadata->mutex);
    // A shutdown during the handshake wins over its answer.
    if (metadata->state == SessionState::ShutDown) throw_shut_down();
    metadata->initialize_result = std::move(result);
    metadata->client_name = std::move(client_name);
    metadata->state = SessionState::Initialized;
    ++metadata->handshakes;
    metadata->session_lost = false;
  }
  metadata->notify_state_changed();
}

void Lifecycle_2025_11_25::reset_after_failure(ProtocolSession& core) {
  // The caller's exception is what gets reported, and the claim below must be
  // released whatever happens, so a failing transport reset is not allowed
  // to escape.
  try {
    reset_controls();
  } catch (...) {
  }
  const std::shared_ptr<ClientMetadata>& metadata = core.get_metadata();
  {
    std::lock_guard lock(metadata->mutex);
    if (metadata->state != SessionState::ShutDown) metadata->state = SessionState::Uninitialized;
    metadata->initialize_result = InitializeResult{};
    metadata->output_schemas.clear();
  }
  metadata->notify_state_changed();
}

}  // namespace orvane::mcp::detail
