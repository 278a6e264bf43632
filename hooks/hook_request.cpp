// The JSON-RPC envelopes of hook requests and of their responses.
#include "hooks/hook_request.hpp"

#include <exception>
#include <utility>

#include "interfaces/rpc_transport.hpp"
#include "mcp/session/json_limits.hpp"

namespace orvane::mcp::detail {
namespace {

// Code of every forwarded failure; the server's own code is not carried over.
constexpr int kForwardedErrorCode = -32000;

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
  // An error's message is any exception's text, which may carry bytes a peer sent (an HTTP
  // error body, say) that are not UTF-8; they become U+FFFD rather than failing the response.
  return response.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

HookCall parse_hook_request(const std::string& payload) {
  json message = parse_request(payload);
  check_envelope(message);
  return HookCall{std::move(message["id"]), message["method"].get<std::string>(),
                  std::move(message["params"])};
}

std::string hook_result_text(json id, json result) {
  return response_text(std::move(id), "result", std::move(result));
}

std::string hook_error_text(json id, const std::string& message) {
  json error = json::object();
  error["code"] = kForwardedErrorCode;
  error["message"] = message;
  return response_text(std::move(id), "error", std::move(error));
}

}  // namespace orvane::mcp::detail
