// The 2026-07-28 lifecycle: the per-request envelope and headers, "server/discover", and the
// check of every result's "resultType".
#include "mcp/session/lifecycle_2026_07_28.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "mcp/auth/pkce.hpp"
#include "mcp/client_info.hpp"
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

void Lifecycle_2026_07_28::stamp_message(json& message, const json& capabilities,
                                         const std::string& client_name,
                                         const std::string& log_level, MessageHeaders& headers) {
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
  json declared = capabilities;
  if (const auto own = meta.find("io.modelcontextprotocol/clientCapabilities");
      own != meta.end() && own->is_object() && own->contains("extensions") &&
      (*own)["extensions"].is_object()) {
    for (const auto& [name, settings] : (*own)["extensions"].items())
      declared["extensions"][name] = settings;
  }
  meta["io.modelcontextprotocol/clientCapabilities"] = std::move(declared);
  if (!log_level.empty()) meta["io.modelcontextprotocol/logLevel"] = log_level;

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
  CallOptions options;
  options.deadline = deadline;
  options.cancel = std::move(cancel);
  const json answer =
      co_await core.call_for_lifecycle_async("server/discover", json::object(), std::move(options));
  commit_discovery(core, answer);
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
  stamp_message(request.message, core.dispatcher().capabilities(), client_name, log_level,
                request.headers);
}

std::optional<json> Lifecycle_2026_07_28::on_result(ProtocolSession&, const SentRequest& sent,
                                                    const json& result) {
  if (!result.is_object()) return std::nullopt;  // the operation's parser words it
  const auto type = result.find("resultType");
  // Absent is "complete": servers of older revisions leave it out, and a client must take
  // their results as they are.
  if (type == result.end() || *type == "complete") return std::nullopt;
  // A task the server made of the call (the tasks extension); mcp/features/tasks reads it.
  if (*type == "task" && sent.method == "tools/call") return std::nullopt;
  if (*type == "input_required") {
    // Where the answers to the server's input requests go, once this client gives them.
    throw_protocol("MCP server asked for input to " + sent.method +
                   " (resultType input_required), which this client does not answer yet");
  }
  throw_protocol("MCP invalid result: unknown resultType " + escaped_for_message(type->dump(), 64) +
                 " of " + sent.method);
}

asio::awaitable<std::optional<json>, asio::any_io_executor> Lifecycle_2026_07_28::on_failure(
    ProtocolSession&, SentRequest sent, std::exception_ptr failure, time_point, CancelTokenPtr) {
  // A broken response stream has nothing to resume: the request goes once more.
  if (sent.resends > 0) co_return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (StreamBrokenError& e) {
    co_return e.take_request();
  } catch (...) {
  }
  co_return std::nullopt;
}

void Lifecycle_2026_07_28::close(ProtocolSession&) {}

}  // namespace orvane::mcp::detail
