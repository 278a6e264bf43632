// The public client: a handle on one shared ProtocolSession. The URL
// constructors live in mcp_client_http.cpp with the HTTP transport.
#include "mcp/mcp_client.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "interfaces/run_sync.hpp"
#include "mcp/features/subscriptions.hpp"
#include "mcp/features/tools.hpp"
#include "mcp/mcp_tool.hpp"
#include "mcp/session/era_lifecycle.hpp"
#include "mcp/session/lifecycle_2026_07_28.hpp"
#include "mcp/session/protocol_session.hpp"
#include "mcp/stdio/stdio_transport.hpp"

namespace orvane::mcp {
namespace {

using detail::ProtocolSession;

// Runs `op` while holding `session`, so that the operation outlives the
// client that started it. The copy is taken before the lazy frame starts.
template <class T>
asio::awaitable<T, asio::any_io_executor> holding(
    [[maybe_unused]] std::shared_ptr<ProtocolSession> session,
    asio::awaitable<T, asio::any_io_executor> op) {
  co_return co_await std::move(op);
}

asio::awaitable<bool, asio::any_io_executor> initialized_then_listening(
    std::shared_ptr<ProtocolSession> session, std::string client_name) {
  const bool ready = co_await session->initialize_async(std::move(client_name));
  if (ready) session->subscriptions().ensure(*session);
  co_return ready;
}

// "server/discover" to a throw-away copy of the server's process, which a 2025-era server may
// end on; the real one has been sent nothing yet.
asio::awaitable<json, asio::any_io_executor> discover_on_copy(
    StdioClientConfig config, std::chrono::steady_clock::time_point deadline,
    std::shared_ptr<graph::CancelToken> cancel) {
  config.handlers = {};
  config.policy.bound_startup = false;
  config.policy.capture_stderr = true;
  auto probe = std::make_shared<ProtocolSession>(detail::StdioTransport::spawn(std::move(config)),
                                                 ClientHandlers{},
                                                 std::make_unique<detail::Lifecycle_2026_07_28>());
  CallOptions options;
  options.deadline = deadline;
  options.cancel = std::move(cancel);
  std::exception_ptr failure;
  json result;
  try {
    result = co_await probe->call_for_lifecycle_async("server/discover", json::object(),
                                                      std::move(options));
  } catch (...) {
    failure = std::current_exception();
  }
  probe->shutdown();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

// The session over a stdio child: its reader is the 2025-11-25 lifecycle's to keep running.
// Until the era is chosen the startup window bounds everything; the transport's own window
// would otherwise wait for a notification that 2026-07-28 never sends.
std::shared_ptr<ProtocolSession> stdio_session(StdioClientConfig config, bool plain) {
  ClientHandlers handlers = config.handlers;
  const ProtocolEra era = config.protocol;
  const bool cache_results = config.cache_results;
  std::chrono::steady_clock::time_point first_bound = std::chrono::steady_clock::time_point::max();
  if (era != ProtocolEra::Legacy_2025_11_25 && config.policy.bound_startup) {
    first_bound = std::chrono::steady_clock::now() + config.startup_timeout;
    config.policy.bound_startup = false;
  }
  detail::DiscoverProbe probe;
  if (era == ProtocolEra::Auto) {
    probe = [copy = config](std::chrono::steady_clock::time_point deadline,
                            std::shared_ptr<graph::CancelToken> cancel) {
      return discover_on_copy(copy, deadline, std::move(cancel));
    };
  }
  std::shared_ptr<detail::StdioTransport> transport =
      plain ? detail::StdioTransport::spawn(config.argv)
            : detail::StdioTransport::spawn(std::move(config));
  auto lifecycle =
      std::make_unique<detail::EraLifecycle>(era, transport, std::move(probe), first_bound, true);
  auto session = std::make_shared<ProtocolSession>(std::move(transport), std::move(handlers),
                                                   std::move(lifecycle));
  // One process, one authorization context: private results may be kept too.
  session->results().configure(cache_results, true);
  return session;
}

}  // namespace

MCPClient::MCPClient(std::vector<std::string> argv) {
  StdioClientConfig config;
  config.argv = std::move(argv);
  config.policy = StdioSessionPolicy::plain();
  session_ = stdio_session(std::move(config), true);
}

MCPClient::MCPClient(StdioClientConfig config) {
  session_ = stdio_session(std::move(config), false);
}

std::optional<ProtocolChoice> MCPClient::protocol_choice() const {
  const auto* era = dynamic_cast<const detail::EraLifecycle*>(&session_->lifecycle());
  return era ? era->choice() : std::nullopt;
}

MCPClient::~MCPClient() = default;

bool MCPClient::initialize(const std::string& client_name) {
  const bool ready = session_->initialize(client_name);
  // The listen stream of 2026-07-28 starts where the old era's GET stream does.
  if (ready) session_->subscriptions().ensure(*session_);
  return ready;
}

asio::awaitable<bool, asio::any_io_executor> MCPClient::initialize_async(std::string client_name) {
  return holding(session_, initialized_then_listening(session_, std::move(client_name)));
}

bool MCPClient::is_initialized() const { return session_->is_initialized(); }

InitializeResult MCPClient::get_initialize_result() const {
  return session_->get_initialize_result();
}

ListToolsPage MCPClient::list_tools(const std::optional<std::string>& cursor) {
  return session_->list_tools(cursor);
}

asio::awaitable<ListToolsPage, asio::any_io_executor> MCPClient::list_tools_async(
    std::optional<std::string> cursor) {
  return holding(session_, session_->list_tools_async(std::move(cursor)));
}

std::vector<ToolDefinition> MCPClient::get_tool_definitions() {
  return session_->get_tool_definitions();
}

std::vector<std::unique_ptr<Tool>> MCPClient::get_tools() {
  std::vector<ToolDefinition> definitions = session_->get_tool_definitions();
  std::vector<std::unique_ptr<Tool>> tools;
  tools.reserve(definitions.size());
  for (ToolDefinition& definition : definitions) {
    tools.push_back(std::make_unique<MCPTool>(session_, std::move(definition)));
  }
  return tools;
}

json MCPClient::call_tool(const std::string& name, const json& arguments) {
  return session_->call_tool(name, arguments);
}

asio::awaitable<json, asio::any_io_executor> MCPClient::call_tool_async(std::string name,
                                                                        json arguments) {
  return holding(session_, session_->call_tool_async(std::move(name), std::move(arguments)));
}

CallToolResult MCPClient::call_tool_result(const std::string& name, const json& arguments) {
  return session_->call_tool_result(name, arguments);
}

asio::awaitable<CallToolResult, asio::any_io_executor> MCPClient::call_tool_result_async(
    std::string name, json arguments) {
  return holding(session_, session_->call_tool_result_async(std::move(name), std::move(arguments)));
}

json MCPClient::call_tool(const std::string& name, const json& arguments, CallOptions options) {
  return detail::call_tool(*session_, name, arguments, std::move(options));
}

asio::awaitable<json, asio::any_io_executor> MCPClient::call_tool_async(std::string name,
                                                                        json arguments,
                                                                        CallOptions options) {
  return holding(session_, detail::call_tool_async(*session_, std::move(name), std::move(arguments),
                                                   std::move(options)));
}

CallToolResult MCPClient::call_tool_result(const std::string& name, const json& arguments,
                                           CallOptions options) {
  return detail::call_tool_result(*session_, name, arguments, std::move(options));
}

asio::awaitable<CallToolResult, asio::any_io_executor> MCPClient::call_tool_result_async(
    std::string name, json arguments, CallOptions options) {
  return holding(session_,
                 detail::call_tool_result_async(*session_, std::move(name), std::move(arguments),
                                                std::move(options)));
}

bool MCPClient::tools_changed() const { return session_->dispatcher().tools_changed(); }

json MCPClient::rpc_call(const std::string& method, const json& params, time_point deadline,
                         std::shared_ptr<graph::CancelToken> cancel) {
  // The exchange watches the token and reports it as Cancelled; run_sync gets none, or a cancel
  // would surface as its CancelledException instead.
  return async::run_sync<json>(
      session_->rpc_call_async(method, params, deadline, std::move(cancel)), nullptr);
}

asio::awaitable<json, asio::any_io_executor> MCPClient::rpc_call_async(
    std::string method, json params, time_point deadline,
    std::shared_ptr<graph::CancelToken> cancel) {
  return holding(session_, session_->rpc_call_async(std::move(method), std::move(params), deadline,
                                                    std::move(cancel)));
}

void MCPClient::shutdown() { session_->shutdown(); }

std::string MCPClient::captured_stderr() const {
  const auto* stdio = dynamic_cast<const detail::StdioTransport*>(session_->get_transport().get());
  return stdio ? stdio->captured_stderr() : std::string();
}

}  // namespace orvane::mcp
