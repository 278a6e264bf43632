// Hook JSON-RPC requests carried over an MCP client's raw call.
#include "hooks/json_rpc_transport.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "hooks/hook_request.hpp"
#include "interfaces/cancel_token.hpp"
#include "interfaces/json.hpp"

namespace orvane::mcp::detail {
namespace {

using clock = std::chrono::steady_clock;

bool is_cancelled(const std::shared_ptr<graph::CancelToken>& token) {
  return token && token->is_cancelled();
}

// A coroutine of its own, holding the client, so that the transport object
// may go away while a request runs.
asio::awaitable<std::string, asio::any_io_executor> forward(std::shared_ptr<MCPClient> client,
                                                            RpcRequest request) {
  const auto& token = request.cancel_token;
  if (is_cancelled(token)) {
    throw std::runtime_error("hook RPC cancelled before transport dispatch");
  }
  if (clock::now() >= request.deadline) {
    throw std::runtime_error("hook RPC deadline elapsed before transport dispatch");
  }
  HookCall call = parse_hook_request(request.payload);

  json result;
  try {
    result = co_await client->rpc_call_async(std::move(call.method), std::move(call.params),
                                             request.deadline, token);
  } catch (const std::exception& e) {
    // A call that the caller's own bounds ended is the caller's to see.
    if (is_cancelled(token) || clock::now() >= request.deadline) throw;
    co_return hook_error_text(std::move(call.id), e.what());
  }
  if (is_cancelled(token)) throw std::runtime_error("hook RPC cancelled");
  if (clock::now() >= request.deadline) throw std::runtime_error("hook RPC deadline elapsed");
  co_return hook_result_text(std::move(call.id), std::move(result));
}

}  // namespace

ClientRpcTransport::ClientRpcTransport(std::shared_ptr<MCPClient> client)
    : client_(std::move(client)) {
  if (!client_) throw std::invalid_argument("Hook RPC transport requires an MCP client");
}

ClientRpcTransport::~ClientRpcTransport() = default;

asio::awaitable<std::string, asio::any_io_executor> ClientRpcTransport::request_async(
    RpcRequest request) {
  return forward(client_, std::move(request));
}

}  // namespace orvane::mcp::detail
