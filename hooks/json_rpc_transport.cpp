// Hook JSON-RPC requests carried over an MCP client's raw call.
#include "hooks/json_rpc_transport.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "interfaces/cancel_token.hpp"
#include "interfaces/json.hpp"
#include "mcp/json_limits.hpp"

namespace orvane::mcp::detail {
namespace {

using clock = std::chrono::steady_clock;

// Code of every forwarded failure; the server's own code is not carried over.
constexpr int kForwardedErrorCode = -32000;

bool is_cancelled(const std::shared_ptr<graph::CancelToken>& token) {
  return token && token->is_cancelled();
}

[[noreturn]] void throw_invalid_envelope() {
  throw RpcProtocolError("Hook RPC transport received invalid JSON-RPC envelope");
}

json parse_request(const std::string& payload) {
  try {
    // Bounded depth: the params are copied and serialised again later.
    return parse_json_bounded(payload);
  } catch (const std::exception&) {
    throw RpcProtocolError("Hook RPC transport received invalid request JSON");
  }
}

// A JSON-RPC 2.0 request with a string id, a string method and params of any
// type (null included, absent not).
void check_envelope(const json& request) {
  if (!request.is_object()) throw_invalid_envelope();
  const auto version = request.find("jsonrpc");
  if (version == request.end() || !version->is_string() || *version != "2.0") {
    throw_invalid_envelope();
  }
  const auto id = request.find("id");
  const auto method = request.find("method");
  if (id == request.end() || !id->is_string()) throw_invalid_envelope();
  if (method == request.end() || !method->is_string()) throw_invalid_envelope();
  if (!request.contains("params")) throw_invalid_envelope();
}

std::string response_text(json id, const char* member, json value) {
  json response = json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = std::move(id);
  response[member] = std::move(value);
  return response.dump(-1);
}

std::string error_text(json id, const char* message) {
  json error = json::object();
  error["code"] = kForwardedErrorCode;
  error["message"] = message;
  return response_text(std::move(id), "error", std::move(error));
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
  json message = parse_request(request.payload);
  check_envelope(message);
  json id = std::move(message["id"]);
  std::string method = message["method"].get<std::string>();
  json params = std::move(message["params"]);

  json result;
  try {
    result = co_await client->rpc_call_async(std::move(method), std::move(params), request.deadline,
                                             token);
  } catch (const std::exception& e) {
    // A call that the caller's own bounds ended is the caller's to see.
    if (is_cancelled(token) || clock::now() >= request.deadline) throw;
    co_return error_text(std::move(id), e.what());
  }
  if (is_cancelled(token)) throw std::runtime_error("hook RPC cancelled");
  if (clock::now() >= request.deadline) throw std::runtime_error("hook RPC deadline elapsed");
  co_return response_text(std::move(id), "result", std::move(result));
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
