// The 2026-07-28 lifecycle: the per-request envelope and headers, "server/discover", and the
// check of every result's "resultType".
#include "mcp/session/lifecycle_2026_07_28.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "mcp/auth/pkce.hpp"
#include "mcp/client_info.hpp"
#include "mcp/features/input_required.hpp"
#include "mcp/session/protocol_session.hpp"
#include "mcp/session/transport_errors.hpp"

namespace orvane::mcp::detail {
namespace {

[[noreturn]] void throw_protocol(std::string message) {
  throw MCPTransportError(MCPFailure::Protocol, std::move(message), 0);
}

// Requests whose target names itself in "Mcp-Name".
const char* name_member(std::string_view method) {
  if (method == "tools/call" || method == "prompts/get") return "name";
  if (method == "resources/read") return "uri";
  if (method == "tasks/get" || method == "tasks/update" || method == "tasks/cancel")
    return "taskId";
  return nullptr;
}

}  // namespace

std::string header_safe_value(std::string_view value) {
  bool plain = !value.empty() && value.front() != ' ' && value.front() != '\t' &&
               value.back() != ' ' && value.back() != '\t';
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7e))) {
      plain = false;
      break;
    }
  }
  const bool sentinel = value.size() >= 11 && value.substr(0, 9) == "=?base64?" &&
                        value.substr(value.size() - 2) == "?=";
  if (plain && !sentinel) return std::string(value);
  return "=?base64?" + base64_encode(value) + "?=";
}

void Lifecycle_2026_07_28::stamp_message(json& message, json capabilities,
                                         const std::string& client_name,
                                         const std::string& log_level, MessageHeaders& headers) {
  stamp_envelope(message, std::move(capabilities), client_name, log_level);
  add_headers(message, headers);
}

void Lifecycle_2026_07_28::stamp_envelope(json& message, json capabilities,
                                          const std::string& client_name,
                                          const std::string& log_level) {
  json& params = message["params"];
  if (!params.is_object()) params = json::object();
  json& meta = params["_meta"];
  if (!meta.is_object()) meta = json::object();
  meta["io.modelcontextprotocol/protocolVersion"] = MODERN_PROTOCOL_VERSION;
  json client_info = json::object();
  client_info["name"] = client_name;
  client_info["version"] = CLIENT_VERSION;
  meta["io.modelcontextprotocol/clientInfo"] = std::move(client_info);
  // Extensions a request declares for itself (the tasks extension) stay beside the handlers'.
  json declared = std::move(capabilities);
  if (const auto own = meta.find("io.modelcontextprotocol/clientCapabilities");
      own != meta.end() && own->is_object() && own->contains("extensions") &&
      (*own)["extensions"].is_object()) {
    for (const auto& [name, settings] : (*own)["extensions"].items())
      declared["extensions"][name] = settings;
  }
  meta["io.modelcontextprotocol/clientCapabilities"] = std::move(declared);
  if (!log_level.empty()) meta["io.modelcontextprotocol/logLevel"] = log_level;
}

void Lifecycle_2026_07_28::add_headers(const json& message, MessageHeaders& headers) {
  const json& params = message["params"];
  const std::string& method = message["method"].get_ref<const std::string&>();
  headers.emplace_back("MCP-Protocol-Version", MODERN_PROTOCOL_VERSION);
  headers.emplace_back("Mcp-Method", method);
  if (const char* member = name_member(method)) {
    const auto target = params.find(member);
    if (target != params.end() && target->is_string())
      headers.emplace_back("Mcp-Name", header_safe_value(target->get_ref<const std::string&>()));
  }
}

asio::awaitable<void, asio::any_io_executor> Lifecycle_2026_07_28::ready(ProtocolSession& core,
                                                                         ReadyFor,
                                                                         time_point deadline,
                                                                         CancelTokenPtr cancel) {
  if (core.is_initialized()) co_return;
  co_await discover_async(core, deadline, std::move(cancel));
}

asio::awaitable<bool, asio::any_io_executor> Lifecycle_2026_07_28::initialize(
    ProtocolSession& core, std::string client_name, time_point deadline, CancelTokenPtr cancel) {
  {
    const std::shared_ptr<ClientMetadata>& metadata = core.get_metadata();
    std::lock_guard lock(metadata->mutex);
    metadata->client_name = std::move(client_name);
  }
  co_await ready(core, ReadyFor::Operation, deadline, std::move(cancel));
  co_return true;
}

asio::awaitable<void, asio::any_io_executor> Lifecycle_2026_07_28::discover_async(
    ProtocolSession& core, time_point deadline, CancelTokenPtr cancel) {
  const json answer = co_await discover_request(core, deadline, std::move(cancel));
  commit_discovery(core, answer);
}

bool refused_although_spoken(const MCPError& e) {
  if (e.kind() != MCPErrorKind::UnsupportedProtocolVersion) return false;
  const std::vector<std::string> supported = e.supported_versions();
  return std::find(supported.begin(), supported.end(), MODERN_PROTOCOL_VERSION) != supported.end();
}

asio::awaitable<json, asio::any_io_executor> Lifecycle_2026_07_28::discover_request(
    ProtocolSession& core, time_point deadline, CancelTokenPtr cancel) {
  for (int attempt = 0;; ++attempt) {
    CallOptions options;
    options.deadline = deadline;
    options.cancel = cancel;
    try {
      co_return co_await core.call_for_lifecycle_async("server/discover", json::object(),
                                                       std::move(options));
    } catch (const MCPError& e) {
      // The version asked for is the one it lists: asked once more, as the mutual version.
      if (attempt > 0 || !refused_although_spoken(e)) throw;
    }
  }
}

void Lifecycle_2026_07_28::commit_discovery(ProtocolSession& core, const json& result) {
  if (!result.is_object())
    throw_protocol("MCP invalid result: server/discover result is not an object");
  const auto versions = result.find("supportedVersions");
  if (versions == result.end() || !versions->is_array())
    throw_protocol("MCP invalid result: server/discover result has no supportedVersions");
  if (std::find(versions->begin(), versions->end(), json(MODERN_PROTOCOL_VERSION)) ==
      versions->end()) {
    throw MCPTransportError(MCPFailure::Protocol,
                            "MCP server does not speak protocol version " +
                                std::string(MODERN_PROTOCOL_VERSION) + " (it lists " +
                                escaped_for_message(versions->dump(), 200) + ")",
                            0);
  }
  // The discovery stands in for the handshake's answer: capabilities, server info, guidance.
  json as_initialize = json::object();
  as_initialize["protocolVersion"] = MODERN_PROTOCOL_VERSION;
  as_initialize["capabilities"] = result.value("capabilities", json::object());
  if (!as_initialize["capabilities"].is_object()) as_initialize["capabilities"] = json::object();
  if (const auto meta = result.find("_meta"); meta != result.end() && meta->is_object()) {
    const auto info = meta->find("io.modelcontextprotocol/serverInfo");
    if (info != meta->end() && info->is_object()) as_initialize["serverInfo"] = *info;
  }
  if (const auto instructions = result.find("instructions");
      instructions != result.end() && instructions->is_string())
    as_initialize["instructions"] = *instructions;
  InitializeResult parsed = parse_mcp_result<InitializeResult>(as_initialize);
  parsed.raw = result;
  const std::shared_ptr<ClientMetadata>& metadata = core.get_metadata();
  {
    std::lock_guard lock(metadata->mutex);
    if (metadata->state == SessionState::ShutDown) throw client_shut_down_error();
    if (metadata->state == SessionState::Initialized) return;
    metadata->initialize_result = std::move(parsed);
    metadata->state = SessionState::Initialized;
  }
  metadata->notify_state_changed();
}

bool Lifecycle_2026_07_28::must_ready_first(const ProtocolSession&) const { return false; }

void Lifecycle_2026_07_28::set_log_level(std::string level) {
  std::lock_guard lock(mutex_);
  log_level_ = std::move(level);
}

void Lifecycle_2026_07_28::stamp(ProtocolSession& core, OutgoingRequest& request) {
  // A retry repeats the params (with input, or after a refused version) and is stamped anew:
  // what is kept is the caller's params, before the envelope, which is the larger part.
  if (const auto params = request.message.find("params"); params != request.message.end())
    request.kept_params = *params;
  std::string client_name;
  {
    const std::shared_ptr<ClientMetadata>& metadata = core.get_metadata();
    std::lock_guard lock(metadata->mutex);
    client_name = metadata->client_name;
  }
  std::string log_level;
  {
    std::lock_guard lock(mutex_);
    log_level = log_level_;
  }
  stamp_envelope(request.message, core.dispatcher().capabilities(), client_name, log_level);
  // A server in one process reads the body alone: its transport drops every header.
  if (!mirror_params_) return;
  add_headers(request.message, request.headers);
  if (request.message["method"].get_ref<const std::string&>() == "tools/call")
    add_param_headers(request);
}

void Lifecycle_2026_07_28::add_param_headers(OutgoingRequest& request) {
  const json& params = request.message["params"];
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string()) return;
  std::vector<ParamHeader> annotated;
  {
    std::lock_guard lock(mutex_);
    const auto tool = param_headers_.find(name->get_ref<const std::string&>());
    if (tool == param_headers_.end()) return;
    annotated = tool->second;
  }
  const auto arguments = params.find("arguments");
  MessageHeaders extra = param_headers(annotated, arguments == params.end() ? json() : *arguments);
  for (auto& header : extra) request.headers.push_back(std::move(header));
}

void Lifecycle_2026_07_28::keep_param_headers(const std::string& name,
                                              std::vector<ParamHeader> annotated) {
  std::lock_guard lock(mutex_);
  if (annotated.empty()) {
    param_headers_.erase(name);
  } else {
    param_headers_[name] = std::move(annotated);
  }
}

bool Lifecycle_2026_07_28::note_rejected(const std::string& name) {
  std::lock_guard lock(mutex_);
  param_headers_.erase(name);
  if (rejected_.size() >= max_rejected_tools) return false;
  return rejected_.insert(name).second;
}

bool Lifecycle_2026_07_28::needs_input(const SentRequest&, const json& result) const {
  return is_input_required(result);
}

asio::awaitable<json, asio::any_io_executor> Lifecycle_2026_07_28::on_input(ProtocolSession& core,
                                                                            SentRequest sent,
                                                                            json result,
                                                                            time_point deadline,
                                                                            CancelTokenPtr cancel) {
  InputRounds(sent.input_rounds).next();
  check_input_required(sent.method, result);
  if (!sent.params.is_object()) throw_protocol("MCP request params must be an object");
  json params;
  const auto requests = result.find("inputRequests");
  if (requests == result.end() || !requests->is_object() || requests->empty()) {
    // Nothing to ask anyone: the state alone goes back.
    params = input_retry_params(core.dispatcher().handlers(), sent.method, std::move(sent.params),
                                result);
  } else {
    params = co_await answer_off_thread(core, core.dispatcher().handlers(), sent.method,
                                        std::move(sent.params), std::move(result), deadline,
                                        std::move(cancel));
  }
  json request = json::object();
  request["jsonrpc"] = "2.0";
  request["method"] = sent.method;
  request["params"] = std::move(params);
  co_return request;
}

namespace {

// One round of input answered on the handler thread while its call waits. `waiting` is
// cleared by the call when it stops waiting (answered, or given up), so that the thread only
// posts to the call's executor while the call, and so its executor, is still there.
struct InputWork {
  std::mutex mutex;
  bool waiting = true;
  bool done = false;
  json params;
  std::exception_ptr failure;
  asio::any_io_executor executor;
  std::weak_ptr<asio::steady_timer> timer;
};

}  // namespace

asio::awaitable<json, asio::any_io_executor> Lifecycle_2026_07_28::answer_off_thread(
    ProtocolSession& core, ClientHandlers handlers, std::string method, json params, json result,
    time_point deadline, CancelTokenPtr cancel) {
  auto work = std::make_shared<InputWork>();
  work->executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(work->executor);
  work->timer = timer;
  struct StopWaiting {
    InputWork& work;
    ~StopWaiting() {
      std::lock_guard lock(work.mutex);
      work.waiting = false;
    }
  } stop_waiting{*work};
  {
    std::lock_guard lock(mutex_);
    if (!handler_thread_) handler_thread_ = std::make_unique<asio::thread_pool>(1);
    // Handlers may block (a person answers): they run one at a time on a thread of their
    // own, never on a transport's, with no lock held.
    asio::post(*handler_thread_,
               [work, handlers = std::move(handlers), method = std::move(method),
                params = std::move(params), result = std::move(result)]() mutable {
                 {
                   std::lock_guard lock(work->mutex);
                   if (!work->waiting) return;  // given up before its turn
                 }
                 json answered;
                 std::exception_ptr failure;
                 try {
                   answered = input_retry_params(handlers, method, std::move(params), result);
                 } catch (...) {
                   failure = std::current_exception();
                 }
                 std::lock_guard lock(work->mutex);
                 work->params = std::move(answered);
                 work->failure = failure;
                 work->done = true;
                 if (work->waiting) {
                   asio::post(work->executor, [timer = work->timer] {
                     if (const auto t = timer.lock()) t->cancel();
                   });
                 }
               });
  }
  // The token is checked every slice: a handler cannot be interrupted, but the call ends at
  // its bounds all the same.
  constexpr std::chrono::milliseconds slice{20};
  for (;;) {
    {
      std::lock_guard lock(work->mutex);
      if (work->done) {
        if (work->failure) std::rethrow_exception(work->failure);
        co_return std::move(work->params);
      }
    }
    // A shutdown drops the work still queued: nothing would end the wait.
    if (core.is_shut_down()) throw client_shut_down_error();
    if (cancel && cancel->is_cancelled()) throw cancelled_error();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) throw deadline_elapsed_error();
    timer->expires_at(std::min(deadline, now + slice));
    std::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

void Lifecycle_2026_07_28::close(ProtocolSession&) {
  std::unique_ptr<asio::thread_pool> handler_thread;
  {
    std::lock_guard lock(mutex_);
    handler_thread = std::move(handler_thread_);
  }
  // Waits for the handler running, as the event thread's shutdown does; queued ones are
  // dropped.
  if (handler_thread) {
    handler_thread->stop();
    handler_thread->join();
  }
}

std::optional<json> Lifecycle_2026_07_28::on_result(ProtocolSession&, const SentRequest& sent,
                                                    const json& result) {
  if (!result.is_object()) return std::nullopt;  // the operation's parser words it
  const auto type = result.find("resultType");
  // Absent is "complete": servers of older revisions leave it out, and a client must take
  // their results as they are.
  if (type == result.end()) return std::nullopt;
  // Compared as strings: comparing a json with a literal builds a json of it first.
  const std::string* text = type->get_ptr<const std::string*>();
  if (text && *text == "complete") return std::nullopt;
  // A task the server made of the call (the tasks extension); mcp/features/tasks reads it.
  if (text && *text == "task" && sent.method == "tools/call") return std::nullopt;
  throw_protocol("MCP invalid result: unknown resultType " + escaped_for_message(type->dump(), 64) +
                 " of " + sent.method);
}

asio::awaitable<std::optional<json>, asio::any_io_executor> Lifecycle_2026_07_28::on_failure(
    ProtocolSession&, SentRequest sent, std::exception_ptr failure, time_point, CancelTokenPtr) {
  // A broken response stream has nothing to resume: the request goes once more (once per
  // round of input).
  if (sent.resends > sent.input_rounds) co_return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (StreamBrokenError& e) {
    co_return e.take_request();
  } catch (const MCPError& e) {
    // Refused for a version it lists as its own: the mutual version is this one, asked once
    // more.
    if (refused_although_spoken(e) && sent.params.is_object()) {
      json request = json::object();
      request["jsonrpc"] = "2.0";
      request["method"] = sent.method;
      request["params"] = std::move(sent.params);
      co_return request;
    }
  } catch (...) {
  }
  co_return std::nullopt;
}

}  // namespace orvane::mcp::detail
