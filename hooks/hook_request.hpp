#pragma once

#include <string>

#include "interfaces/export.hpp"
#include "interfaces/json.hpp"

namespace orvane::mcp::detail {

// What a hook request asks for, taken from its JSON-RPC envelope.
struct HookCall {
  json id;  // always a string
  std::string method;
  json params;  // any JSON value, null included
};

// Parses one hook request's text and checks its envelope: an object with
// "jsonrpc" "2.0", a string "id", a string "method" and a "params" member.
// Throws RpcProtocolError "Hook RPC transport received invalid request JSON"
// for text that is not JSON (or nests too deep), and "... invalid JSON-RPC
// envelope" for any other request.
ORVANE_API HookCall parse_hook_request(const std::string& payload);

// The compact text of the response envelope carrying `result` for `id`.
ORVANE_API std::string hook_result_text(json id, json result);

// The compact text of the error envelope for `id`: code -32000 and `message`,
// whose bytes that are not UTF-8 are replaced by U+FFFD.
ORVANE_API std::string hook_error_text(json id, const std::string& message);

}  // namespace orvane::mcp::detail
