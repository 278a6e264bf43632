/*
 * Keeps one long-lived "subscriptions/listen" request open per session, so that the server can
 * send list changes and resource updates over it. Each change of the wanted set opens a new stream
 * under a new generation number and cancels the one before it. A detached loop sends the request,
 * reports acknowledgement or ending into a mutex-guarded state shared with the callers, and
 * reopens after an abrupt end. Callers that change a resource subscription wait on that state
 * until their own generation is acknowledged, ended or replaced. Tokens are cancelled and waiters
 * woken only after the state's mutex is released.
 */
#include "mcp/features/subscriptions.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "mcp/session/lifecycle_2026_07_28.hpp"
#include "mcp/session/transport_errors.hpp"
#include "mcp/stdio/stdio_transport.hpp"
#include "runtime/bounded_wait.hpp"

namespace orvane::mcp::detail {
namespace {

using clock = std::chrono::steady_clock;

// The boolean kinds that granted_filter copies. listen_filter writes the same keys as literals, so
// a new kind has to be added in both places.
constexpr const char* list_kinds[] = {"toolsListChanged", "promptsListChanged",
                                      "resourcesListChanged"};

// Listen requests are numbered apart from the core's requests (which count up from 1):
// negative, unique in the process, so that a subscription id never names another request.
std::atomic<std::int64_t> listen_ids{0};
// fetch_add returns the count before the addition, so the ids run -1, -2, -3. Relaxed order is
// enough because only uniqueness matters, not the order against other memory.
std::int64_t next_listen_id() { return -(listen_ids.fetch_add(1, std::memory_order_relaxed) + 1); }

// Posts to each timer's own executor instead of cancelling here, since the caller may be on
// another thread and a timer must not be used from two threads at once. The captured pointer keeps
// the waiter alive until the posted function has run.
void wake(std::vector<std::shared_ptr<StateWaiter>> waiters) {
  for (auto& waiter : waiters) {
    auto executor = waiter->timer.get_executor();
    asio::post(executor, [waiter = std::move(waiter)] {
      waiter->woken = true;
      waiter->timer.cancel();
    });
  }
}

// Cancelling the timer is the wake-up signal, so as_tuple hands its error back as an ignored value
// instead of throwing it.
asio::awaitable<void, asio::any_io_executor> woken(std::shared_ptr<StateWaiter> waiter) {
  co_await waiter->timer.async_wait(
      asio::experimental::as_tuple(asio::use_awaitable_t<asio::any_io_executor>()));
}

asio::awaitable<void, asio::any_io_executor> sleep_for(clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(
      asio::experimental::as_tuple(asio::use_awaitable_t<asio::any_io_executor>()));
}

[[noreturn]] void throw_protocol(std::string message) {
  throw MCPTransportError(MCPFailure::Protocol, std::move(message), 0);
}

}  // namespace

// A general on_notification handler asks for all three list kinds, even when the specific handlers
// are unset. Kinds nobody wants are left out rather than set to false, because open_locked takes
// an empty object to mean that no stream is needed.
json listen_filter(const ClientHandlers& handlers, const std::set<std::string>& uris) {
  json filter = json::object();
  const bool others = static_cast<bool>(handlers.on_notification);
  if (handlers.on_tools_changed || others) filter["toolsListChanged"] = true;
  if (handlers.on_prompts_changed || others) filter["promptsListChanged"] = true;
  if (handlers.on_resources_changed || others) filter["resourcesListChanged"] = true;
  if (!uris.empty()) filter["resourceSubscriptions"] = uris;
  return filter;
}

// Intersects what was asked with what the server acknowledged, so extra grants are dropped. Asked
// for tools and resources [a, b], and acknowledged with tools, prompts and [b, c], the result is
// tools and [b]. An acknowledgement that is no object gives an empty object, not null: null in the
// state means not acknowledged.
json granted_filter(const json& asked, const json& acknowledged) {
  json granted = json::object();
  if (!acknowledged.is_object()) return granted;
  for (const char* kind : list_kinds) {
    const auto it = acknowledged.find(kind);
    // Comparing with true lets a value of another type, such as a string or 1, count as not
    // granted without throwing.
    if (asked.value(kind, false) && it != acknowledged.end() && *it == true) granted[kind] = true;
  }
  const auto asked_uris = asked.find("resourceSubscriptions");
  const auto acked_uris = acknowledged.find("resourceSubscriptions");
  if (asked_uris != asked.end() && acked_uris != acknowledged.end() && acked_uris->is_array()) {
    json uris = json::array();
    for (const json& uri : *asked_uris) {
      if (std::find(acked_uris->begin(), acked_uris->end(), uri) != acked_uris->end())
        uris.push_back(uri);
    }
    if (!uris.empty()) granted["resourceSubscriptions"] = std::move(uris);
  }
  return granted;
}

// What the stream's loop and its callers share; the loop holds it, the session's
// Subscriptions owns it, and its end stops the loop.
struct Subscriptions::State {
  // Weak, so that a loop still running does not by itself keep the transport alive.
  std::weak_ptr<Transport> transport;
  std::shared_ptr<Dispatcher> dispatcher;
  ClientHandlers handlers;
  bool stdio = false;  // cancelled by notice, not by closing a stream of its own

  mutable std::mutex mutex;  // guards everything below
  std::set<std::string> uris;
  OutgoingRequest request;  // the stamped request of this generation, its id set per opening
  json asked;               // its filter
  // Raised by every open_locked, so 0 never names an opened stream. Reports carrying an older
  // number are ignored.
  std::uint64_t generation = 0;
  std::shared_ptr<graph::CancelToken> token;  // of the running loop
  bool running = false;
  bool refused = false;  // the server answered this generation's request with an error
  bool stopped = false;
  bool stop_registered = false;  // with the dispatcher's shutdown
  json granted;                  // null until acknowledged
  std::uint64_t acknowledged_generation = 0;
  std::uint64_t ended_generation = 0;
  std::string ended_why;
  std::vector<std::shared_ptr<StateWaiter>> waiters;

  // Runs from the dispatcher's listener. A late acknowledgement of a replaced stream fails the
  // generation check and cannot overwrite the newer stream's grant.
  void acknowledge(std::uint64_t of, const json& params) {
    std::vector<std::shared_ptr<StateWaiter>> waking;
    {
      std::lock_guard lock(mutex);
      if (of != generation) return;
      granted = granted_filter(asked,
                               params.is_object() ? params.value("notifications", json()) : json());
      acknowledged_generation = of;
      waking.swap(waiters);
    }
    wake(std::move(waking));
  }

  // A refusal keeps ensure() from trying again until change() opens a new generation. While the
  // loop is about to reopen, running stays true, so that ensure() does not start a second loop
  // beside it.
  void ended(std::uint64_t of, std::string why, bool refusal, bool reopening) {
    std::vector<std::shared_ptr<StateWaiter>> waking;
    {
      std::lock_guard lock(mutex);
      if (of != generation) return;
      granted = nullptr;
      if (refusal) refused = true;
      if (!reopening) running = false;
      ended_generation = of;
      ended_why = std::move(why);
      waking.swap(waiters);
    }
    wake(std::move(waking));
  }

  // Final: nothing sets stopped back to false, and later changes throw. The token is moved out
  // under the lock but cancelled after it, since its callbacks may take the same mutex. A second
  // call finds no token and does no harm.
  void stop() {
    std::shared_ptr<graph::CancelToken> cancelling;
    std::vector<std::shared_ptr<StateWaiter>> waking;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      cancelling = std::move(token);
      waking.swap(waiters);
    }
    if (cancelling) cancelling->cancel();
    wake(std::move(waking));
  }
};

namespace {

// Of these only Abrupt makes the loop open the stream again.
enum class Ending { Graceful, Abrupt, Refused, Cancelled, Closed };

// Runs one generation until it is replaced, stopped or ends for good. The pointers are taken by
// value so that the coroutine frame keeps the state and token alive after the spawning call
// returns.
asio::awaitable<void, asio::any_io_executor> listen_loop(
    std::shared_ptr<Subscriptions::State> state, std::uint64_t generation,
    std::shared_ptr<graph::CancelToken> token) {
  clock::duration backoff = Subscriptions::min_backoff;
  while (!token->is_cancelled()) {
    OutgoingRequest request;
    {
      std::lock_guard lock(state->mutex);
      if (state->stopped || state->generation != generation) co_return;
      request = state->request;
    }
    // Locked anew for each opening and released before the backoff sleep, so a waiting loop does
    // not hold the transport.
    std::shared_ptr<Transport> transport = state->transport.lock();
    if (!transport) co_return;
    const std::int64_t id = next_listen_id();
    request.message["id"] = id;
    std::weak_ptr<Subscriptions::State> weak = state;
    // Registered before the request is sent, so that even an immediate acknowledgement finds its
    // listener. The state holds the dispatcher, so a strong capture here would make a reference
    // cycle.
    state->dispatcher->listen_under(id, [weak, generation](const json& params) {
      if (auto shared = weak.lock()) shared->acknowledge(generation, params);
    });
    const clock::time_point started = clock::now();
    // The default for any failure not classified below: an HTTP 503, for instance, is retried,
    // while a 404 counts as refused.
    Ending ending = Ending::Abrupt;
    std::string why;
    try {
      // No deadline, because the response comes only when the stream ends. The token is what stops
      // it from this side.
      const json response =
          co_await transport->exchange_stamped(std::move(request), clock::time_point::max(), token);
      ProtocolSession::validate_response(response, id);
      ending = Ending::Graceful;
      why = "MCP server ended the subscriptions/listen stream";
    } catch (const MCPTransportError& e) {
      why = e.what();
      if (e.failure() == MCPFailure::Closed) ending = Ending::Closed;
      if (e.failure() == MCPFailure::Cancelled) ending = Ending::Cancelled;
      // A status that refuses the request (no such method, no listening here) stays so.
      if (e.failure() == MCPFailure::HttpStatus && e.status() >= 400 && e.status() < 500)
        ending = Ending::Refused;
    } catch (const MCPError& e) {
      why = e.what();
      ending = Ending::Refused;
    } catch (const std::exception& e) {
      why = e.what();
    }
    state->dispatcher->stop_listening(id);
    // Over stdio the stream shares the channel: the server hears of its end by notice.
    if (ending == Ending::Cancelled && state->stdio) {
      if (std::optional<json> notice =
              cancellation_notice(id, "subscriptions/listen", MCPFailure::Cancelled))
        transport->post(std::move(*notice));
    }
    transport.reset();
    const bool reopening = ending == Ending::Abrupt && !token->is_cancelled();
    state->ended(generation, std::move(why), ending == Ending::Refused, reopening);
    if (!reopening) co_return;
    // A stream that lasted longer than max_backoff counts as healthy, so the next wait starts from
    // the minimum again. Streams that fail quickly wait m, 2m, 4m and so on for a minimum of m, up
    // to the maximum.
    if (clock::now() - started > Subscriptions::max_backoff) backoff = Subscriptions::min_backoff;
    try {
      Bounds waiting{clock::time_point::max(), token, nullptr};
      // sleep_for swallows its own timer error, so a cancelled token shows up as the exception of
      // race_bounds, which ends the loop.
      co_await race_bounds<void>(sleep_for(backoff), std::move(waiting), bounds_failure);
    } catch (...) {
      co_return;
    }
    backoff = std::min<clock::duration>(backoff * 2, Subscriptions::max_backoff);
  }
}

}  // namespace

// Created on first use, under a mutex so that concurrent first calls share one object.
Subscriptions& ProtocolSession::subscriptions() {
  std::lock_guard lock(subscriptions_mutex_);
  if (!subscriptions_) subscriptions_ = std::make_shared<Subscriptions>(*this);
  return *subscriptions_;
}

// The handlers are copied once here, so a handler set on the dispatcher later does not change the
// filter.
Subscriptions::Subscriptions(ProtocolSession& session) : state_(std::make_shared<State>()) {
  state_->transport = session.get_transport();
  state_->dispatcher = session.shared_dispatcher();
  state_->handlers = session.dispatcher().handlers();
  state_->stdio = dynamic_cast<const StdioTransport*>(session.get_transport().get()) != nullptr;
}

// The detached loop shares the state and would outlive this object, so it has to be told to stop.
Subscriptions::~Subscriptions() { state_->stop(); }

bool Subscriptions::modern(const ProtocolSession& session) {
  const std::shared_ptr<ClientMetadata>& metadata = session.get_metadata();
  std::lock_guard lock(metadata->mutex);
  return metadata->state == SessionState::Initialized &&
         metadata->initialize_result.protocol_version == MODERN_PROTOCOL_VERSION;
}

// Opens the stream if something is wanted and none runs; otherwise does nothing, so it can be
// called repeatedly.
void Subscriptions::ensure(ProtocolSession& session) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped || state_->running || state_->refused) return;
    const ClientHandlers& handlers = state_->handlers;
    if (state_->uris.empty() && !handlers.on_tools_changed && !handlers.on_prompts_changed &&
        !handlers.on_resources_changed && !handlers.on_notification)
      return;
  }
  if (!modern(session)) return;
  std::shared_ptr<graph::CancelToken> replaced;
  {
    // The lock was released while the session's metadata was read, and another call may have
    // opened or stopped the stream meanwhile, so the checks are repeated.
    std::lock_guard lock(state_->mutex);
    if (state_->stopped || state_->running || state_->refused) return;
    open_locked(session, listen_filter(state_->handlers, state_->uris), replaced);
  }
  if (replaced) replaced->cancel();
}

// The caller must hold the state's mutex and, after releasing it, cancel the token returned in
// `replaced`. Raising the generation first makes anything the old loop still reports count as
// stale.
void Subscriptions::open_locked(ProtocolSession& session, json filter,
                                std::shared_ptr<graph::CancelToken>& replaced) {
  State& state = *state_;
  ++state.generation;
  state.refused = false;
  state.granted = nullptr;
  // Cancelled by the caller once the lock is released: its callbacks may take it.
  replaced = std::move(state.token);
  state.running = false;
  if (filter.empty()) return;  // nothing to listen for: the old stream ends, none replaces it
  std::function<void()> stop;
  // The shutdown callback is handed over once per state, not per opening. It holds the state
  // weakly, so the dispatcher does not keep it alive.
  if (!state.stop_registered) {
    state.stop_registered = true;
    stop = [weak = std::weak_ptr<State>(state_)] {
      if (auto shared = weak.lock()) shared->stop();
    };
  }
  std::optional<asio::any_io_executor> executor =
      session.dispatcher().event_executor(std::move(stop));
  if (!executor) return;
  OutgoingRequest request;
  request.message = json::object();
  request.message["jsonrpc"] = "2.0";
  // A placeholder: listen_loop puts a fresh id into its copy at each opening.
  request.message["id"] = 0;
  request.message["method"] = "subscriptions/listen";
  request.message["params"] = {{"notifications", filter}};
  session.lifecycle().stamp(session, request);
  state.request = std::move(request);
  state.asked = std::move(filter);
  state.token = std::make_shared<graph::CancelToken>();
  state.running = true;
  asio::co_spawn(*executor, listen_loop(state_, state.generation, state.token), asio::detached);
}

// Updates the wanted set, replaces the whole stream with one for the full set, and waits for the
// answer. Adding succeeds only if the server granted this very URI; for a removal any
// acknowledgement is enough.
asio::awaitable<void, asio::any_io_executor> Subscriptions::change(ProtocolSession& session,
                                                                   std::string uri, bool add,
                                                                   CallOptions options) {
  std::uint64_t generation = 0;
  std::shared_ptr<graph::CancelToken> replaced;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) throw client_shut_down_error();
    // A URI already in the set does not grow it, so it may be added again even at the limit.
    if (add && !state_->uris.count(uri) && state_->uris.size() >= max_resource_subscriptions) {
      throw std::length_error("MCP client subscribes to at most " +
                              std::to_string(max_resource_subscriptions) + " resources");
    }
    if (add) {
      state_->uris.insert(uri);
    } else {
      state_->uris.erase(uri);
    }
    open_locked(session, listen_filter(state_->handlers, state_->uris), replaced);
    generation = state_->running ? state_->generation : 0;
  }
  if (replaced) replaced->cancel();
  if (generation == 0) co_return;  // nothing is listened for any more
  // The caller's deadline can shorten the wait for the acknowledgement but not extend it beyond
  // acknowledgement_timeout.
  const clock::time_point deadline =
      std::min(options.deadline, clock::now() + acknowledgement_timeout);
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto waiter = std::make_shared<StateWaiter>(executor);
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopped) throw client_shut_down_error();
      if (state_->generation != generation) co_return;  // a later change took over
      if (state_->acknowledged_generation == generation) {
        if (!add) co_return;
        const json& granted = state_->granted;
        const auto uris = granted.find("resourceSubscriptions");
        if (uris != granted.end() &&
            std::find(uris->begin(), uris->end(), json(uri)) != uris->end())
          co_return;
        // Not asked again on a later opening of the stream.
        state_->uris.erase(uri);
        throw_protocol("MCP server declined the subscription to " + escaped_for_message(uri, 200));
      }
      if (state_->ended_generation == generation) {
        throw_protocol("MCP subscriptions/listen ended before the server acknowledged it: " +
                       state_->ended_why);
      }
      // Added under the same lock as the checks above, so a report arriving after them finds this
      // waiter in the list. Each report empties the list, which is why every turn brings a new
      // waiter.
      state_->waiters.push_back(waiter);
    }
    Bounds bounds{deadline, options.cancel, nullptr};
    co_await race_bounds<void>(woken(waiter), std::move(bounds), bounds_failure);
  }
}

// Returns a copy taken under the lock. It is null before the first acknowledgement and again from
// a stream's end until the next one is acknowledged.
json Subscriptions::granted() const {
  std::lock_guard lock(state_->mutex);
  return state_->granted;
}

}  // namespace orvane::mcp::detail
