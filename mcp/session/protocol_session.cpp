#include "mcp/session/protocol_session.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "interfaces/run_sync.hpp"
#include "mcp/session/lifecycle_2025_11_25.hpp"

namespace orvane::mcp::detail {
namespace {

[[noreturn]] void throw_shut_down() { throw client_shut_down_error(); }

[[noreturn]] void throw_protocol(const char* message) {
  throw MCPTransportError(MCPFailure::Protocol, message, 0);
}

// A JSON-RPC error code as the int it must be; none for fractions, other
// types and integers beyond 32 bits, which would otherwise be truncated.
std::optional<int> int_code(const json& code) {
  if (code.is_number_unsigned()) {
    const auto value = code.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(value);
  }
  if (!code.is_number_integer()) return std::nullopt;
  const auto value = code.get<std::int64_t>();
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(value);
}

// Request ids are unique in the whole process, not per session: all sessions
// share the engine's connections, so an answer left over on one of them can
// reach another session's request, and must never carry that request's id.
// 64 bits never wrap, and stay below 2^53, where JSON numbers are exact.
std::atomic<std::int64_t> next_request_id{0};

}  // namespace

void ClientMetadata::notify_state_changed() {
  std::vector<std::shared_ptr<StateWaiter>> waking;
  {
    std::lock_guard lock(mutex);
    waking.swap(state_waiters);
  }
  // A timer is only touched on its own executor; a waiter registered under
  // the lock is never missed, because its wake-up is queued behind the
  // coroutine step that registered it.
  // Each reference moves into its wake-up, so the last one is always dropped
  // on the waiter's own executor: a timer must not be destroyed here, after
  // the waiting thread may already have finished with its context.
  for (auto& waiter : waking) {
    const asio::any_io_executor executor = waiter->timer.get_executor();
    asio::post(executor, [waiter = std::move(waiter)] {
      waiter->woken = true;
      waiter->timer.cancel();
    });
  }
}

MCPTransportError invalid_result_error(const std::exception& parse_failure) {
  return MCPTransportError(MCPFailure::Protocol,
                           std::string("MCP invalid result: ") + parse_failure.what(), 0);
}

ProtocolSession::ProtocolSession(std::shared_ptr<Transport> transport, ClientHandlers handlers,
                                 std::unique_ptr<Lifecycle> lifecycle)
    : transport_(std::move(transport)),
      dispatcher_(std::make_shared<Dispatcher>(std::move(handlers))),
      metadata_(std::make_shared<ClientMetadata>()),
      lifecycle_(std::move(lifecycle)) {
  if (!lifecycle_) {
    lifecycle_ = std::make_unique<Lifecycle_2025_11_25>(
        std::dynamic_pointer_cast<SessionControls>(transport_));
  }
  // Weak: the transport holds the dispatcher, not the other way round.
  dispatcher_->bind([transport = std::weak_ptr<Transport>(transport_)](json message) {
    if (const auto open = transport.lock()) open->post(std::move(message));
  });
  transport_->attach(dispatcher_);
}

asio::awaitable<json, asio::any_io_executor> ProtocolSession::rpc_call_async(
    std::string method, json params, time_point deadline,
    std::shared_ptr<graph::CancelToken> cancel) {
  CallOptions options;
  options.deadline = deadline;
  options.cancel = std::move(cancel);
  return call_async(std::move(method), std::move(params), std::move(options), false);
}

asio::awaitable<json, asio::any_io_executor> ProtocolSession::rpc_call_async(std::string method,
                                                                             json params,
                                                                             CallOptions options) {
  return call_async(std::move(method), std::move(params), std::move(options), false);
}

asio::awaitable<ProtocolSession::CountedResult, asio::any_io_executor>
ProtocolSession::rpc_call_counted_async(std::string method, json params, CallOptions options) {
  auto rounds = std::make_shared<int>(0);
  CountedResult counted;
  counted.result =
      co_await call_async(std::move(method), std::move(params), std::move(options), false, rounds);
  counted.input_rounds = *rounds;
  co_return counted;
}

asio::awaitable<json, asio::any_io_executor> ProtocolSession::call_for_lifecycle_async(
    std::string method, json params, CallOptions options) {
  return call_async(std::move(method), std::move(params), std::move(options), true);
}

asio::awaitable<void, asio::any_io_executor> ProtocolSession::ready_async(
    time_point deadline, std::shared_ptr<graph::CancelToken> cancel) {
  return lifecycle_->ready(*this, Lifecycle::ReadyFor::Operation, deadline, std::move(cancel));
}

asio::awaitable<bool, asio::any_io_executor> ProtocolSession::initialize_async(
    std::string client_name) {
  return lifecycle_->initialize(*this, std::move(client_name), time_point::max(), nullptr);
}

asio::awaitable<bool, asio::any_io_executor> ProtocolSession::initialize_async(
    std::string client_name, time_point deadline, std::shared_ptr<graph::CancelToken> cancel) {
  return lifecycle_->initialize(*this, std::move(client_name), deadline, std::move(cancel));
}

bool ProtocolSession::initialize(const std::string& client_name) {
  return async::run_sync<bool>(initialize_async(client_name), nullptr);
}

InitializeResult ProtocolSession::get_initialize_result() const {
  std::lock_guard lock(metadata_->mutex);
  if (metadata_->state != SessionState::Initialized) {
    throw std::logic_error("MCP client has not been initialized");
  }
  return metadata_->initialize_result;
}

void ProtocolSession::post_request(std::string method, json params) {
  if (shut_down_.load()) return;
  json message = json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = next_request_id.fetch_add(1, std::memory_order_relaxed) + 1;
  message["method"] = std::move(method);
  message["params"] = std::move(params);
  transport_->post(std::move(message));
}

asio::awaitable<json, asio::any_io_executor> ProtocolSession::call_async(
    std::string method, json params, CallOptions options, bool handshake,
    std::shared_ptr<int> input_rounds_out) {
  const time_point deadline = options.deadline;
  std::shared_ptr<graph::CancelToken> cancel = std::move(options.cancel);
  if (shut_down_.load()) throw_shut_down();
  if ((cancel && cancel->is_cancelled()) || std::chrono::steady_clock::now() >= deadline) {
    throw_bounds_failure(deadline, cancel, nullptr);
  }
  if (!handshake && lifecycle_->must_ready_first(*this)) {
    co_await lifecycle_->ready(*this, Lifecycle::ReadyFor::Request, deadline, cancel);
  }
  std::int64_t id = next_request_id.fetch_add(1, std::memory_order_relaxed) + 1;

  // Progress is matched by a token of this call's own: its first request id, unique in the
  // process, kept if the request is sent again.
  const json progress_token = id;
  if (options.on_progress || options.meta.is_object()) {
    if (!params.is_object()) params = json::object();
    json meta = options.meta.is_object() ? std::move(options.meta) : json::object();
    if (options.on_progress) meta["progressToken"] = progress_token;
    params["_meta"] = std::move(meta);
  }
  struct ProgressWatchGuard {
    Dispatcher* dispatcher = nullptr;
    json token;
    ~ProgressWatchGuard() {
      if (dispatcher) dispatcher->unwatch_progress(token);
    }
  } progress_guard;
  if (options.on_progress) {
    dispatcher_->watch_progress(progress_token, co_await asio::this_coro::executor,
                                std::move(options.on_progress));
    progress_guard.dispatcher = dispatcher_.get();
    progress_guard.token = progress_token;
  }

  json request = json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = method;
  request["params"] = std::move(params);

  std::shared_ptr<Transport> transport = transport_;
  std::shared_ptr<Dispatcher> dispatcher = dispatcher_;
  // A client may not cancel "initialize", however it was sent. Taken out also when the frame
  // is destroyed unfinished.
  struct InFlight {
    ProtocolSession* session = nullptr;
    std::int64_t id = 0;
    ~InFlight() {
      if (session) session->take_in_flight(id);
    }
  } in_flight;
  if (!handshake && method != "initialize") {
    add_in_flight(id);
    in_flight.session = this;
    in_flight.id = id;
  }
  try {
    int input_rounds = 0;
    for (int resends = 0;; ++resends) {
      OutgoingRequest outgoing;
      outgoing.message = std::move(request);
      outgoing.resends = resends;
      outgoing.input_rounds = input_rounds;
      lifecycle_->stamp(*this, outgoing);
      SentRequest sent{method, outgoing.epoch, resends, input_rounds,
                       std::move(outgoing.kept_params)};
      json response;
      std::exception_ptr failure;
      // A call given up (cancelled, timed out, closed) is never sent again, nor awaits
      // anything more: the awaiting coroutine may have been cancelled itself.
      bool given_up = false;
      try {
        response = co_await transport->exchange_stamped(std::move(outgoing), deadline, cancel);
      } catch (const MCPTransportError& e) {
        failure = std::current_exception();
        given_up = e.failure() == MCPFailure::Cancelled || e.failure() == MCPFailure::Timeout ||
                   e.failure() == MCPFailure::Closed;
      } catch (...) {
        failure = std::current_exception();
      }
      std::optional<json> next;
      bool listed = false;
      if (failure) {
        if (!handshake && !given_up)
          next = co_await lifecycle_->on_failure(*this, std::move(sent), failure, deadline, cancel);
        if (!next) std::rethrow_exception(failure);
        // Sent again under a new id: the earlier request needs no notice.
        listed = take_in_flight(id);
      } else {
        if (shut_down_.load()) throw_shut_down();
        // A malformed answer fails this call only: the session and its transport stay as
        // they are.
        json result = validate_response(response, id);
        if (!handshake && lifecycle_->needs_input(sent, result)) {
          // Answered: while the input is given, the server holds nothing to cancel.
          listed = take_in_flight(id);
          next = co_await lifecycle_->on_input(*this, std::move(sent), std::move(result), deadline,
                                               cancel);
          ++input_rounds;
        } else {
          if (!handshake) next = lifecycle_->on_result(*this, sent, result);
          if (!next) {
            if (input_rounds_out) *input_rounds_out = input_rounds;
            co_return result;
          }
          listed = take_in_flight(id);
        }
      }
      id = next_request_id.fetch_add(1, std::memory_order_relaxed) + 1;
      if (listed) {
        add_in_flight(id);
        in_flight.id = id;
      }
      (*next)["id"] = id;
      request = std::move(*next);
    }
  } catch (const MCPTransportError& e) {
    // The server may still be working on it: tell it the answer is no longer wanted. The
    // handshake's own request is never cancelled. A transport that ends its session for the
    // failure has told the server already, and drops this; a shutdown that took the id first
    // has told it too.
    if (!handshake && take_in_flight(id)) {
      if (std::optional<json> notice = cancellation_notice(id, method, e.failure()))
        transport_->post(std::move(*notice));
    }
    throw;
  }
}

json ProtocolSession::rpc_call(const std::string& method, const json& params) {
  return async::run_sync<json>(rpc_call_async(method, params, time_point::max(), nullptr), nullptr);
}

json ProtocolSession::validate_response(const json& response, std::int64_t id) {
  if (!response.is_object()) throw_protocol("MCP JSON-RPC response is not a JSON-RPC 2.0 object");
  auto version = response.find("jsonrpc");
  if (version == response.end() || !version->is_string() || *version != "2.0")
    throw_protocol("MCP JSON-RPC response is not a JSON-RPC 2.0 object");

  auto response_id = response.find("id");
  if (response_id == response.end() || *response_id != json(id))
    throw_protocol("MCP JSON-RPC response id does not match the request");

  auto result = response.find("result");
  auto error = response.find("error");
  const bool has_result = result != response.end();
  const bool has_error = error != response.end();
  if (has_result == has_error)
    throw_protocol("MCP JSON-RPC response must contain exactly one of result or error");
  if (!has_error) return *result;

  const json& err = *error;
  if (err.is_object()) {
    const std::optional<int> code = int_code(err.value("code", json()));
    const json message = err.value("message", json());
    if (code && message.is_string()) {
      throw MCPError(*code, "MCP JSON-RPC error: " + message.get<std::string>(),
                     err.value("data", json()));
    }
  }
  throw_protocol("MCP JSON-RPC error must contain integer code and string message");
}

void ProtocolSession::add_in_flight(std::int64_t id) {
  std::lock_guard lock(in_flight_mutex_);
  in_flight_.push_back(id);
}

bool ProtocolSession::take_in_flight(std::int64_t id) {
  std::lock_guard lock(in_flight_mutex_);
  const auto entry = std::find(in_flight_.begin(), in_flight_.end(), id);
  if (entry == in_flight_.end()) return false;
  *entry = in_flight_.back();
  in_flight_.pop_back();
  return true;
}

void ProtocolSession::shutdown() {
  shut_down_.exchange(true);
  {
    std::lock_guard lock(metadata_->mutex);
    metadata_->state = SessionState::ShutDown;
  }
  metadata_->notify_state_changed();
  // Posted before the transport closes, which sends what was posted first.
  std::vector<std::int64_t> given_up;
  {
    std::lock_guard lock(in_flight_mutex_);
    given_up.swap(in_flight_);
  }
  for (const std::int64_t id : given_up) {
    if (std::optional<json> notice = cancellation_notice(id, "", MCPFailure::Cancelled))
      transport_->post(std::move(*notice));
  }
  lifecycle_->close(*this);
  transport_->shutdown();
  dispatcher_->shutdown();
}

bool ProtocolSession::is_initialized() const {
  std::lock_guard lock(metadata_->mutex);
  return metadata_->state == SessionState::Initialized;
}

}  // namespace orvane::mcp::detail
