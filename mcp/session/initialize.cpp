// The initialize handshake of ProtocolSession: one "initialize" request and
// one "notifications/initialized" per session, shared by concurrent callers.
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

namespace orvane::mcp::detail {
namespace {

[[noreturn]] void throw_shut_down() { throw client_shut_down_error(); }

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
  throw MCPTransportError(MCPFailure::Protocol,
                          "MCP server answered protocol version \"" +
                              escaped_for_message(answered, 64) + "\", but this client asked for " +
                              std::string(supported_protocol_versions.front()) +
                              " and speaks only " + spoken,
                          0);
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

json ProtocolSession::build_initialize_params(const std::string& client_name) const {
  json client_info = json::object();
  client_info["name"] = client_name;
  client_info["version"] = CLIENT_VERSION;
  json params = json::object();
  params["protocolVersion"] = std::string(supported_protocol_versions.front());
  params["capabilities"] = dispatcher_->capabilities();
  params["clientInfo"] = std::move(client_info);
  return params;
}

asio::awaitable<bool, asio::any_io_executor> ProtocolSession::initialize_async(
    std::string client_name) {
  return handshake_async(std::move(client_name), time_point::max(), nullptr);
}

asio::awaitable<bool, asio::any_io_executor> ProtocolSession::initialize_async(
    std::string client_name, time_point deadline, std::shared_ptr<graph::CancelToken> cancel) {
  return handshake_async(std::move(client_name), deadline, std::move(cancel));
}

asio::awaitable<bool, asio::any_io_executor> ProtocolSession::handshake_async(
    std::string client_name, time_point deadline, std::shared_ptr<graph::CancelToken> cancel) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    if (shut_down_.load()) throw_shut_down();
    SessionState seen;
    std::shared_ptr<StateWaiter> waiter;
    {
      std::lock_guard lock(metadata_->mutex);
      seen = metadata_->state;
      if (seen == SessionState::Uninitialized) metadata_->state = SessionState::Initializing;
      if (seen == SessionState::Initializing) {
        // Registered under the lock that read the state, so that the change
        // that ends the other caller's handshake cannot be missed.
        waiter = std::make_shared<StateWaiter>(executor);
        metadata_->state_waiters.push_back(waiter);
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
    ScopeGuard unlist([this, &waiter] {
      std::lock_guard lock(metadata_->mutex);
      std::erase(metadata_->state_waiters, waiter);
    });
    auto [error] = co_await waiter->timer.async_wait(
        asio::experimental::as_tuple(asio::use_awaitable_t<asio::any_io_executor>()));
    // Not woken: cancelled from outside, which ends the wait with its error.
    if (!waiter->woken) {
      throw std::system_error(error ? error : asio::error::operation_aborted, "co_await");
    }
  }

  // This caller owns the claim now. Unless the handshake commits, the
  // failure reset releases it: on an exception (which then propagates
  // unchanged), and also when the coroutine frame is destroyed while
  // suspended, so the other callers never poll on an orphaned claim.
  ScopeGuard claim([this] { reset_after_failure(); });
  json params = build_initialize_params(client_name);
  CallOptions options;
  options.deadline = deadline;
  options.cancel = std::move(cancel);
  json answer = co_await call_async("initialize", std::move(params), std::move(options), true);
  InitializeResult result = parse_mcp_result<InitializeResult>(answer);
  check_protocol_version(result.protocol_version);
  transport_->negotiated_version(result.protocol_version);
  json notification = json::object();
  notification["jsonrpc"] = "2.0";
  notification["method"] = "notifications/initialized";
  notification["params"] = json::object();
  co_await transport_->send(std::move(notification));
  commit_initialize_result(std::move(result), std::move(client_name));
  claim.disarm();
  // What the server sends outside the calls matters only to handlers and listeners.
  if (dispatcher_->handlers().any()) transport_->listen();
  co_return true;
}

asio::awaitable<void, asio::any_io_executor> ProtocolSession::renew_session_async(
    std::uint64_t handshakes, time_point deadline, std::shared_ptr<graph::CancelToken> cancel) {
  std::string client_name;
  {
    std::lock_guard lock(metadata_->mutex);
    client_name = metadata_->client_name;
    // Later requests of the same lost session find a new one under way or
    // already committed, and only join it.
    if (metadata_->state == SessionState::Initialized && metadata_->handshakes == handshakes) {
      metadata_->state = SessionState::Uninitialized;
      metadata_->session_lost = true;
      // The new "initialize" goes out without the old session id and version.
      transport_->reset();
    }
  }
  co_await handshake_async(std::move(client_name), deadline, std::move(cancel));
}

bool ProtocolSession::initialize(const std::string& client_name) {
  return async::run_sync<bool>(initialize_async(client_name), nullptr);
}

void ProtocolSession::commit_initialize_result(InitializeResult result, std::string client_name) {
  {
    std::lock_guard lock(metadata_->mutex);
    // A shutdown during the handshake wins over its answer.
    if (metadata_->state == SessionState::ShutDown) throw_shut_down();
    metadata_->initialize_result = std::move(result);
    metadata_->client_name = std::move(client_name);
    metadata_->state = SessionState::Initialized;
    ++metadata_->handshakes;
    metadata_->session_lost = false;
  }
  metadata_->notify_state_changed();
}

void ProtocolSession::reset_after_failure() {
  // The caller's exception is what gets reported, and the claim below must be
  // released whatever happens, so a failing transport reset is not allowed
  // to escape.
  try {
    transport_->reset();
  } catch (...) {
  }
  {
    std::lock_guard lock(metadata_->mutex);
    if (metadata_->state != SessionState::ShutDown) metadata_->state = SessionState::Uninitialized;
    metadata_->initialize_result = InitializeResult{};
    metadata_->output_schemas.clear();
  }
  metadata_->notify_state_changed();
}

InitializeResult ProtocolSession::get_initialize_result() const {
  std::lock_guard lock(metadata_->mutex);
  if (metadata_->state != SessionState::Initialized) {
    throw std::logic_error("MCP client has not been initialized");
  }
  return metadata_->initialize_result;
}

}  // namespace orvane::mcp::detail
