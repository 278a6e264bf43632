/*
 * Connects the public handle and engine objects to the engine core, and keeps one registry of
 * engines per execution context. A started request lives in a shared operation state that the
 * handle and the core both use: the handle posts cancel and resume to the core, while join waits
 * on the state's report. An engine on a caller's executor also enters that context's registry,
 * which stops it when the context shuts down. The registry holds the context's shared engine too,
 * built on first demand.
 */
#include "transport/transport.hpp"

#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>
#include <asio/strand.hpp>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "transport/detail/transport_core.hpp"

namespace vesk::transport {

namespace {

Outcome usage_failure(const char* message) {
  Outcome outcome;
  outcome.status = Status::Failed;
  outcome.failure = FailureKind::Usage;
  outcome.message = message;
  return outcome;
}

// The io_context's own executor for any of its executors, strands included, so that the
// shared engine's strand is not nested in a caller's; other executors as they are.
asio::any_io_executor plain_executor(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* io = executor.target<IoExecutor>()) return io->context().get_executor();
  if (const auto* on = executor.target<asio::strand<IoExecutor>>())
    return on->get_inner_executor().context().get_executor();
  // A type-erased strand may wrap another strand, so this unwraps recursively: a strand over an
  // any_io_executor holding an io_context strand takes one more call, which ends at the context's
  // own executor.
  if (const auto* on = executor.target<asio::strand<asio::any_io_executor>>())
    return plain_executor(on->get_inner_executor());
  return executor;
}

// The engines on one execution context: each is stopped while the context shuts down, before
// the reactor and the timers they registered there go, and one of them is the context's shared
// engine.
class EngineRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit EngineRegistry(asio::execution_context& context) : service(context) {}

  // After shutdown has taken the list nobody would stop a newcomer, so a late core is stopped here
  // at once, with the mutex already released.
  void add(const std::shared_ptr<TransportCore>& core) {
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        std::erase_if(cores_,
                      [](const std::weak_ptr<TransportCore>& weak) { return weak.expired(); });
        cores_.push_back(core);
        return;
      }
    }
    core->stop_at_context_shutdown();
  }

  // Two threads may both find no shared engine and each build one. The first to retake the lock
  // installs its own; the second returns that same engine and drops its spare. The closed check is
  // repeated because shutdown can run during the build.
  std::shared_ptr<Transport> shared_engine(const asio::any_io_executor& executor) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return nullptr;
      if (shared_) return shared_;
    }
    // Built outside the lock: the new engine registers itself here.
    TransportOptions options;
    options.executor = plain_executor(executor);
    auto made = std::make_shared<Transport>(std::move(options));
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    if (!shared_) shared_ = std::move(made);
    return shared_;
  }

 private:
  // Setting closed_ and emptying the lists under one lock means each core is either stopped by
  // this loop or refused by add(). The stops run unlocked, and the shared engine is released only
  // after them.
  void shutdown() override {
    std::vector<std::weak_ptr<TransportCore>> cores;
    std::shared_ptr<Transport> shared;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      cores.swap(cores_);
      shared = std::move(shared_);
    }
    for (auto& weak : cores)
      if (auto core = weak.lock()) core->stop_at_context_shutdown();
  }

  std::mutex mutex_;
  // Weak, so registration never prolongs an engine's life; shared_ below is the owning exception,
  // held until shutdown.
  std::vector<std::weak_ptr<TransportCore>> cores_;
  std::shared_ptr<Transport> shared_;
  bool closed_ = false;
};

asio::execution_context::id EngineRegistry::id;

EngineRegistry& registry_of(const asio::any_io_executor& executor) {
  return asio::use_service<EngineRegistry>(asio::query(executor, asio::execution::context));
}

}  // namespace

std::shared_ptr<Transport> executor_transport(const asio::any_io_executor& executor) {
  if (!executor) return nullptr;
  return registry_of(executor).shared_engine(executor);
}

Operation::Operation(std::shared_ptr<OperationState> state) : state_(std::move(state)) {}

Operation::Operation(Operation&& other) noexcept : state_(std::move(other.state_)) {}

Operation& Operation::operator=(Operation&& other) noexcept {
  if (this != &other) {
    // The request held so far is cancelled before its state is replaced; otherwise it would run on
    // with no handle to stop it.
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

Operation::~Operation() { cancel(); }

void Operation::cancel() {
  if (!state_) return;
  // The state refers to its engine weakly: once the engine is gone there is nothing to post to and
  // the call does nothing.
  if (auto core = state_->core.lock()) core->post_cancel(state_);
}

void Operation::resume() {
  if (!state_) return;
  if (auto core = state_->core.lock()) core->post_resume(state_);
}

// The refusals come before the wait because blocking there could never end. The done flag is
// tested under the report's mutex, so a completion that came before the call is not missed, and
// the outcome is copied, so joining again gives the same result.
Outcome Operation::join() {
  if (!state_) return usage_failure("join() on an empty handle");
  // Waiting on an I/O thread could block the very thread that has to complete the request.
  if (on_io_thread()) return usage_failure("join() called from an I/O thread");
  if (auto core = state_->core.lock(); core && core->completes_only_here())
    return usage_failure("join() called where the engine's executor runs");
  Report& report = state_->report;
  std::unique_lock lock(report.mutex);
  report.completed.wait(lock, [&] { return report.done; });
  return report.outcome;
}

// With the state dropped, the destructor's cancel finds nothing to do; a later join() on this
// handle reports Usage.
void Operation::detach() { state_.reset(); }

Transport::Transport(TransportOptions options)
    : core_(std::make_shared<TransportCore>(std::move(options))) {
  core_->init();
  // Registered only after init() has succeeded, so a throw there leaves no entry behind.
  if (core_->on_caller_executor()) registry_of(core_->executor()).add(core_);
}

Transport::~Transport() {
  if (!core_) return;
  if (core_->on_own_io_thread()) {
    // Joining our own thread would deadlock: let a separate thread wait for the stop.
    std::thread([core = std::move(core_)] { core->shutdown(); }).detach();
    return;
  }
  core_->shutdown();
}

Operation Transport::start(HttpRequest request, Callbacks callbacks) {
  auto state = std::make_shared<OperationState>();
  state->core = core_;
  state->core_ptr = core_.get();
  state->callbacks = std::move(callbacks);
  RequestSetup& setup = state->setup;
  setup.method = std::move(request.method);
  setup.url = std::move(request.url);
  setup.headers = std::move(request.headers);
  setup.body = std::move(request.body);
  setup.version = request.version;
  setup.ca_file = std::move(request.ca_file);
  setup.verify_peer = request.verify_peer;
  setup.connection = std::move(request.connection);
  // Reads the method from setup, since the request's own string was moved out above. A header
  // limit of 0 takes the engine's: with default options, 65536 bytes.
  state->response =
      ResponseHeadParser(setup.method, request.max_header_bytes ? request.max_header_bytes
                                                                : core_->max_header_bytes());
  state->ending.deadline = request.deadline;
  state->report.started_at = std::chrono::steady_clock::now();
  state->configure();
  // The core may take the request in the current engine turn; if it declines, the request is
  // posted. The state must be complete by now, as another thread may start using it.
  if (!core_->begin_inline(state)) core_->post_begin(state);
  return Operation(std::move(state));
}

RuntimeInfo Transport::runtime_info() const {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  RuntimeInfo result;
  result.curl_version = info->version ? info->version : "";
  result.ssl_version = info->ssl_version ? info->ssl_version : "";
  result.http2 = (info->features & CURL_VERSION_HTTP2) != 0;
  result.http3 = (info->features & CURL_VERSION_HTTP3) != 0;
  result.async_dns = (info->features & CURL_VERSION_ASYNCHDNS) != 0;
  return result;
}

void Transport::close_idle_connections() { core_->post_close_idle_connections(); }

std::size_t Transport::io_threads() const { return core_->io_thread_count(); }

}  // namespace vesk::transport
