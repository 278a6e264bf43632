// What arrives from the server, routed: answers to their waiters, server requests to the
// configured handlers (ping always), notifications to listeners and progress callbacks.
#include "mcp/session/dispatcher.hpp"

#include <asio/post.hpp>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvane::mcp {
namespace {

constexpr int parse_error = -32700;
constexpr int invalid_request = -32600;
constexpr int method_not_found = -32601;
constexpr int invalid_params = -32602;
constexpr int internal_error = -32603;

std::optional<std::int64_t> integer_id(const json& id) {
  if (id.is_number_unsigned()) {
    const auto value = id.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (id.is_number_integer()) return id.get<std::int64_t>();
  return std::nullopt;
}

// An id that an error answer can carry back: a string or an integer.
bool readable_id(const json& id) { return id.is_string() || id.is_number_integer(); }

std::optional<double> number_at(const json& params, const char* key) {
  const auto it = params.find(key);
  if (it == params.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

namespace detail {

Dispatcher::Dispatcher(ClientHandlers handlers) : handlers_(std::move(handlers)) {}

Dispatcher::~Dispatcher() { shutdown(); }

void Dispatcher::bind(Sender sender) {
  std::lock_guard lock(mutex_);
  sender_ = std::move(sender);
}

void Dispatcher::expect(std::int64_t id, AnswerHandler handler) {
  std::lock_guard lock(mutex_);
  waiting_[id] = std::move(handler);
}

void Dispatcher::forget(std::int64_t id) {
  AnswerHandler dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  const auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  dropped = std::move(it->second);
  waiting_.erase(it);
}

json Dispatcher::capabilities() const {
  json capabilities = json::object();
  if (handlers_.elicitation) capabilities["elicitation"] = {{"form", json::object()}};
  if (handlers_.sampling) capabilities["sampling"] = json::object();
  if (handlers_.roots) capabilities["roots"] = json::object();
  return capabilities;
}

void Dispatcher::deliver(json message) {
  if (!message.is_object()) return;
  const auto method = message.find("method");
  if (method == message.end()) {
    // A response: to its waiter, or dropped (a late answer to a call given up, a stray id).
    const auto id = message.find("id");
    if (id == message.end()) return;
    const std::optional<std::int64_t> number = integer_id(*id);
    if (!number) return;
    AnswerHandler handler;
    {
      std::lock_guard lock(mutex_);
      const auto it = waiting_.find(*number);
      if (it == waiting_.end()) return;
      handler = std::move(it->second);
      waiting_.erase(it);
    }
    handler(std::move(message));
    return;
  }
  if (!method->is_string()) {
    const auto id = message.find("id");
    if (id != message.end() && readable_id(*id))
      answer_error(*id, invalid_request, "Invalid Request");
    return;
  }
  std::string name = method->get<std::string>();
  json params = message.value("params", json());
  const auto id = message.find("id");
  if (id != message.end()) {
    on_request(name, *id, std::move(params));
  } else {
    on_notification(name, std::move(params));
  }
}

std::optional<std::int64_t> Dispatcher::deliver_damaged(const json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto id = message.find("id");
  if (message.contains("method")) {
    if (id != message.end() && readable_id(*id)) answer_error(*id, parse_error, "Parse error");
    return std::nullopt;
  }
  if (id == message.end()) return std::nullopt;
  return integer_id(*id);
}

void Dispatcher::on_request(const std::string& method, json id, json params) {
  if (method == "ping") {
    answer(std::move(id), json::object());
    return;
  }
  if (!handles_server_request(handlers_, method)) {
    answer_error(std::move(id), method_not_found, "Method not found");
    return;
  }
  auto shared_id = std::make_shared<json>(id);
  const bool queued = run_event([this, method, shared_id, params = std::move(params)] {
    // Nothing is left unanswered: a server waits for its answer.
    try {
      answer(*shared_id, answer_server_request(handlers_, method, params));
    } catch (const std::invalid_argument& e) {
      answer_error(*shared_id, invalid_params, e.what());
    } catch (const std::exception& e) {
      answer_error(*shared_id, internal_error, e.what());
    } catch (...) {
      answer_error(*shared_id, internal_error, "MCP client handler failed");
    }
  });
  if (!queued)
    answer_error(std::move(id), internal_error, "MCP client cannot take the request now");
}

namespace {

const char* const subscription_id_key = "io.modelcontextprotocol/subscriptionId";

bool is_change(const std::string& method) {
  return method == "notifications/tools/list_changed" ||
         method == "notifications/prompts/list_changed" ||
         method == "notifications/resources/list_changed" ||
         method == "notifications/resources/updated";
}

}  // namespace

void Dispatcher::listen_under(std::int64_t id,
                              std::function<void(const json& params)> on_acknowledged) {
  std::lock_guard lock(mutex_);
  listen_id_ = id;
  listen_acknowledged_ = false;
  listened_ = true;
  on_acknowledged_ = std::move(on_acknowledged);
}

void Dispatcher::stop_listening(std::int64_t id) {
  std::function<void(const json&)> dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  if (listen_id_ != id) return;
  listen_id_.reset();
  listen_acknowledged_ = false;
  dropped = std::move(on_acknowledged_);
}

void Dispatcher::watch_changes(ChangeWatcher watcher) {
  std::lock_guard lock(mutex_);
  change_watcher_ = std::move(watcher);
}

std::optional<asio::any_io_executor> Dispatcher::event_executor(std::function<void()> stop) {
  std::lock_guard lock(mutex_);
  if (stopped_) return std::nullopt;
  if (!events_) {
    events_ = std::make_shared<asio::io_context>(1);
    events_guard_.emplace(events_->get_executor());
    events_thread_ = std::thread([context = events_] { context->run(); });
  }
  if (stop) stops_.push_back(std::move(stop));
  return events_->get_executor();
}

bool Dispatcher::admits(const std::string& method, const json& params) {
  const json* meta = nullptr;
  if (params.is_object()) {
    const auto it = params.find("_meta");
    if (it != params.end() && it->is_object()) meta = &*it;
  }
  const bool carried = meta && meta->contains(subscription_id_key);
  std::function<void(const json&)> acknowledged;
  {
    std::lock_guard lock(mutex_);
    // Before any listen (and in 2025-11-25) every notification is taken as it comes.
    if (!listened_) return method != "notifications/subscriptions/acknowledged";
    if (!carried) return method != "notifications/subscriptions/acknowledged";
    const json& id = meta->at(subscription_id_key);
    if (!listen_id_ || id != json(*listen_id_)) return false;  // another stream's, or an ended one
    if (method == "notifications/subscriptions/acknowledged") {
      if (listen_acknowledged_) return false;
      listen_acknowledged_ = true;
      acknowledged = on_acknowledged_;
    } else {
      return listen_acknowledged_;
    }
  }
  if (acknowledged) acknowledged(params);
  return false;
}

void Dispatcher::on_notification(const std::string& method, json params) {
  if (!admits(method, params)) return;
  if (is_change(method)) {
    ChangeWatcher watcher;
    {
      std::lock_guard lock(mutex_);
      watcher = change_watcher_;
    }
    if (watcher) watcher(method, params);
  }
  if (method == "notifications/progress") {
    if (!params.is_object()) return;
    const auto token = params.find("progressToken");
    const auto progress = number_at(params, "progress");
    if (token == params.end() || !progress) return;
    ProgressWatch watch;
    {
      std::lock_guard lock(mutex_);
      const auto it = progress_.find(token->dump());
      if (it == progress_.end()) return;
      watch = it->second;
    }
    // A caller's executor that stopped running callbacks must not gather them without end.
    if (watch.queued->load() >= max_queued_events) return;
    Progress update{*progress, number_at(params, "total"), string_member(params, "message")};
    ++*watch.queued;
    asio::post(watch.executor, [queued = std::move(watch.queued),
                                callback = std::move(watch.callback), update = std::move(update)] {
      --*queued;
      (*callback)(update);
    });
    return;
  }
  if (method == "notifications/tools/list_changed") {
    tools_changed_.store(true);
    if (handlers_.on_tools_changed) run_event([this] { handlers_.on_tools_changed(); });
    return;
  }
  if (method == "notifications/message") {
    if (!handlers_.on_log || !params.is_object()) return;
    LogMessage log;
    log.level = string_member(params, "level").value_or("");
    log.logger = string_member(params, "logger");
    log.data = params.value("data", json());
    run_event([this, log = std::move(log)] { handlers_.on_log(log); });
    return;
  }
  if (method == "notifications/cancelled") return;  // for a request of the server's: none runs long
  if (method == "notifications/resources/updated" && handlers_.on_resource_updated) {
    std::optional<std::string> uri = string_member(params, "uri");
    if (!uri) return;
    run_event([this, uri = std::move(*uri)] { handlers_.on_resource_updated(uri); });
    return;
  }
  if (method == "notifications/resources/list_changed" && handlers_.on_resources_changed) {
    run_event([this] { handlers_.on_resources_changed(); });
    return;
  }
  if (method == "notifications/prompts/list_changed" && handlers_.on_prompts_changed) {
    run_event([this] { handlers_.on_prompts_changed(); });
    return;
  }
  if (handlers_.on_notification) {
    run_event(
        [this, method, params = std::move(params)] { handlers_.on_notification(method, params); });
  }
}

bool Dispatcher::run_event(std::function<void()> work) {
  std::shared_ptr<asio::io_context> events;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || queued_.load() >= max_queued_events) return false;
    if (!events_) {
      events_ = std::make_shared<asio::io_context>(1);
      events_guard_.emplace(events_->get_executor());
      events_thread_ = std::thread([context = events_] { context->run(); });
    }
    events = events_;
    ++queued_;
  }
  asio::post(*events, [this, open = events_open_, work = std::move(work)] {
    if (!open->load()) return;
    --queued_;
    try {
      work();
    } catch (...) {
      // A listener's failure is its own; the session goes on.
    }
  });
  return true;
}

void Dispatcher::watch_progress(const json& token, asio::any_io_executor executor,
                                std::function<void(const Progress&)> callback) {
  std::lock_guard lock(mutex_);
  progress_[token.dump()] =
      ProgressWatch{std::move(executor),
                    std::make_shared<std::function<void(const Progress&)>>(std::move(callback)),
                    std::make_shared<std::atomic<std::size_t>>(0)};
}

void Dispatcher::unwatch_progress(const json& token) {
  std::lock_guard lock(mutex_);
  progress_.erase(token.dump());
}

void Dispatcher::answer(json id, json result) {
  json message = json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = std::move(id);
  message["result"] = std::move(result);
  send(std::move(message));
}

void Dispatcher::answer_error(json id, int code, std::string text) {
  json message = json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = std::move(id);
  message["error"] = {{"code", code}, {"message", std::move(text)}};
  send(std::move(message));
}

void Dispatcher::send(json message) {
  Sender sender;
  {
    std::lock_guard lock(mutex_);
    sender = sender_;
  }
  if (sender) sender(std::move(message));
}

void Dispatcher::shutdown() {
  std::thread joining;
  std::shared_ptr<asio::io_context> events;
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stops.swap(stops_);
  }
  for (const auto& stop : stops) stop();
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    events_guard_.reset();
    joining = std::move(events_thread_);
    events = events_;
  }
  if (!joining.joinable()) return;
  if (joining.get_id() == std::this_thread::get_id()) {
    // Shut down from a handler: the loop ends after it, on its own thread, once the requests
    // it has in flight are done (stopped at once, their completions would find it gone).
    events_open_->store(false);
    joining.detach();
    return;
  }
  joining.join();
}

}  // namespace detail
}  // namespace orvane::mcp
