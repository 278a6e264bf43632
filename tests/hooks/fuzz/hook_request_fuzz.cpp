// libFuzzer target for the hook request envelope and the response envelopes. The input is the
// request text; it is also the message of an error response.
//
// Properties: parsing throws only RpcProtocolError, "invalid request JSON" exactly for text the
// JSON library rejects or that nests too deep, "invalid JSON-RPC envelope" exactly for other
// requests that are not an object with "jsonrpc" "2.0", a string "id", a string "method" and a
// "params" member; an accepted request yields those members unchanged. Both response envelopes
// are JSON-RPC 2.0 response objects carrying the id, for any message text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hooks/hook_request.hpp"
#include "interfaces/rpc_transport.hpp"
#include "mcp/session/json_limits.hpp"
#include "tests/mcp/fuzz/fuzz_check.hpp"

namespace {

using orvane::json;
using orvane::fuzz::check;
using orvane::mcp::detail::HookCall;

constexpr std::string_view kInvalidJson = "Hook RPC transport received invalid request JSON";
constexpr std::string_view kInvalidEnvelope =
    "Hook RPC transport received invalid JSON-RPC envelope";

bool documented_envelope(const json& request) {
  if (!request.is_object()) return false;
  const auto version = request.find("jsonrpc");
  const auto id = request.find("id");
  const auto method = request.find("method");
  return version != request.end() && version->is_string() && *version == "2.0" &&
         id != request.end() && id->is_string() && method != request.end() && method->is_string() &&
         request.contains("params");
}

void check_response(const std::string& text, const json& id, const char* member) {
  const json response = json::parse(text, nullptr, false);
  check(response.is_object() && response.size() == 3, "response is not a three-member object",
        text);
  check(response.value("jsonrpc", json()) == "2.0", "response lacks jsonrpc 2.0", text);
  check(response.contains("id") && response["id"] == id, "response lost the id", text);
  check(response.contains(member), "response lacks its result or error", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string payload(reinterpret_cast<const char*>(bytes), size);
  // The library's own parse, except that its lexer ends the text at a NUL byte, which valid
  // JSON never holds.
  const json reference = json::parse(payload, nullptr, false);
  const bool readable = !reference.is_discarded() && payload.find('\0') == std::string::npos &&
                        orvane::fuzz::json_depth(reference) <= orvane::mcp::detail::max_json_depth;

  HookCall call;
  bool accepted = false;
  try {
    call = orvane::mcp::detail::parse_hook_request(payload);
    accepted = true;
  } catch (const orvane::RpcProtocolError& e) {
    if (e.what() == kInvalidJson) {
      check(!readable, "readable JSON reported as invalid JSON");
    } else {
      check(e.what() == kInvalidEnvelope, "undocumented message:", e.what());
      check(readable && !documented_envelope(reference),
            "a documented envelope, or unreadable text, reported as an invalid envelope");
    }
    call.id = "fuzz";
  }
  if (accepted) {
    check(readable && documented_envelope(reference), "an undocumented request was accepted");
    check(call.id == reference["id"] && call.method == reference["method"] &&
              call.params == reference["params"],
          "accepted request changed its members");
    const std::string result = orvane::mcp::detail::hook_result_text(call.id, call.params);
    check_response(result, call.id, "result");
    check(json::parse(result)["result"] == call.params, "result envelope changed the result");
  }

  // The message of a forwarded failure is any exception's text.
  const std::string error = orvane::mcp::detail::hook_error_text(call.id, payload);
  check_response(error, call.id, "error");
  const json body = json::parse(error)["error"];
  check(body.size() == 2 && body.value("code", json()) == -32000 &&
            body.value("message", json()).is_string(),
        "error member is not code -32000 with a message", error);
  return 0;
}
