#include "async/detail/shared_engine.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "interfaces/async_http.hpp"

namespace orvane::async::detail {

namespace {

using vesk::transport::Transport;

struct SharedEngine {
  std::mutex mutex;
  std::unique_ptr<Transport> transport;
  bool closed = false;
  std::size_t users = 0;
};

// Never destroyed: a thread may still start a call while the process exits, and must then find
// the engine closed rather than a destroyed mutex.
SharedEngine& shared_engine() {
  static SharedEngine* engine = new SharedEngine;
  return *engine;
}

// Stops the engine while the process exits: unfinished calls complete with ECANCELED and the
// I/O threads are joined before anything they use is torn down.
struct CloseAtExit {
  ~CloseAtExit() {
    SharedEngine& engine = shared_engine();
    std::unique_ptr<Transport> stopping;
    {
      std::lock_guard lock(engine.mutex);
      engine.closed = true;
      stopping = std::move(engine.transport);
    }
    // Outside the lock: completions that run during the shutdown may start new calls.
    stopping.reset();
  }
};

}  // namespace

std::optional<vesk::transport::Operation> start_on_shared_engine(
    vesk::transport::HttpRequest request, vesk::transport::Callbacks callbacks,
    const asio::any_io_executor& engine_executor) {
  if (engine_executor) {
    auto transport = vesk::transport::executor_transport(engine_executor);
    if (!transport) return std::nullopt;
    return transport->start(std::move(request), std::move(callbacks));
  }
  SharedEngine& engine = shared_engine();
  std::lock_guard lock(engine.mutex);
  if (engine.closed) return std::nullopt;
  if (!engine.transport) {
    engine.transport = std::make_unique<Transport>(vesk::transport::TransportOptions{});
    // Registered only now, after libcurl's TLS library registered its own exit cleanup while the
    // engine started, so that the engine stops first.
    static CloseAtExit close_at_exit;
  }
  return engine.transport->start(std::move(request), std::move(callbacks));
}

}  // namespace orvane::async::detail

namespace orvane::async {

namespace {

// Leases of the executors' engines, by engine. Never destroyed, as the shared engine.
struct ExecutorLeases {
  std::mutex mutex;
  std::map<const vesk::transport::Transport*, std::size_t> users;
};

ExecutorLeases& executor_leases() {
  static ExecutorLeases* leases = new ExecutorLeases;
  return *leases;
}

}  // namespace

ConnectionPoolLease::ConnectionPoolLease() {
  auto& engine = detail::shared_engine();
  std::lock_guard lock(engine.mutex);
  ++engine.users;
}

ConnectionPoolLease::ConnectionPoolLease(const asio::any_io_executor& engine_executor)
    : engine_(vesk::transport::executor_transport(engine_executor)) {
  if (!engine_) return;
  auto& leases = executor_leases();
  std::lock_guard lock(leases.mutex);
  ++leases.users[engine_.get()];
}

// The last holder gone, nobody is expected to call soon: keep-alive connections would only hold
// descriptors and the servers' slots.
ConnectionPoolLease::~ConnectionPoolLease() {
  if (engine_) {
    auto& leases = executor_leases();
    {
      std::lock_guard lock(leases.mutex);
      auto found = leases.users.find(engine_.get());
      if (found == leases.users.end() || --found->second > 0) return;
      leases.users.erase(found);
    }
    engine_->close_idle_connections();
    return;
  }
  auto& engine = detail::shared_engine();
  std::lock_guard lock(engine.mutex);
  if (engine.users > 0 && --engine.users == 0 && engine.transport)
    engine.transport->close_idle_connections();
}

}  // namespace orvane::async
