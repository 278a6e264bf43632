// The client's side of a request that the server answers with "input_required": the checks of
// what the server asks, the answers through the handlers, and the retry's params.
#include "mcp/features/input_required.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "interfaces/mcp_types.hpp"
#include "mcp/session/transport_errors.hpp"

namespace orvane::mcp::detail {
namespace {

constexpr std::string_view elicitation_method = "elicitation/create";
constexpr std::string_view sampling_method = "sampling/createMessage";
constexpr std::string_view roots_method = "roots/list";

// Shape errors of the result end here, so callers see one failure kind, Protocol, whichever rule
// was broken.
[[noreturn]] void throw_malformed(const std::string& what) {
  throw MCPTransportError(MCPFailure::Protocol, "MCP input_required result " + what, 0);
}

// The key is the server's text and may be up to max_input_request_key_bytes long, so it is escaped
// and given a smaller bound before it enters a message.
[[noreturn]] void throw_bad_request(const std::string& key, const std::string& what) {
  throw_malformed("has input request \"" + escaped_for_message(key, 64) + "\" " + what);
}

// check_input_params relies on this filter: its last branch treats whatever is neither roots nor
// sampling as an elicitation.
bool is_known_input_method(std::string_view method) {
  return method == elicitation_method || method == sampling_method || method == roots_method;
}

bool may_require_input(std::string_view method) {
  return method == "tools/call" || method == "prompts/get" || method == "resources/read";
}

// A missing mode, or one that is not a string, counts as form mode, and the params are then held
// to the form's rules.
bool is_url_elicitation(const json& params) {
  const auto mode = string_member(params, "mode");
  return mode && *mode == "url";
}

// A URL-mode elicitation: the same three answers as a form, with no content.
void check_url_elicitation(const json& params) {
  if (!string_member(params, "message"))
    throw std::invalid_argument("MCP URL elicitation request has no message");
  if (!string_member(params, "url"))
    throw std::invalid_argument("MCP URL elicitation request has no url");
}

// The params of one input request, checked by the record its handler receives.
void check_input_params(const std::string& method, const json& params) {
  if (method == roots_method) {
    if (!params.is_null() && !params.is_object())
      throw std::invalid_argument("MCP roots params must be an object");
  } else if (method == sampling_method) {
    // The parsed record is dropped; the call is made for the exception it throws on bad params.
    SamplingRequest::from_json(params);
  } else if (params.is_object() && is_url_elicitation(params)) {
    check_url_elicitation(params);
  } else {
    ElicitationRequest::from_json(params);
  }
}

// Runs cheap checks before deeper ones: key length, object, method, then params. Nothing is
// answered here, so a bad request is found before a handler has run.
void check_input_request(const std::string& key, const json& request) {
  if (key.size() > max_input_request_key_bytes)
    throw_malformed("has an input request key longer than " +
                    std::to_string(max_input_request_key_bytes) + " bytes");
  if (!request.is_object()) throw_bad_request(key, "that is not an object");
  const auto method = string_member(request, "method");
  if (!method) throw_bad_request(key, "without a method");
  if (!is_known_input_method(*method))
    throw_bad_request(key, "for unknown method \"" + escaped_for_message(*method, 64) + "\"");
  const auto params = request.find("params");
  try {
    // Absent params are passed on as JSON null, which roots/list accepts, while the other two
    // methods leave the verdict to their own record.
    check_input_params(*method, params == request.end() ? json() : *params);
  } catch (const std::invalid_argument& error) {
    // The records report bad params as std::invalid_argument, which would look like the caller's
    // mistake. It is turned into a Protocol failure because the server sent them.
    throw_bad_request(key, std::string("with bad params: ") + error.what());
  }
}

// A member that is present and not null: a null optional member reads as absent.
const json* member(const json& object, const char* key) {
  // The pointer refers into `object`, so it is good only while that object lives and is not
  // changed.
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Throws if the method is absent or not a string, so it is meant for requests that
// check_input_request has already passed.
std::string method_of(const json& request) { return request.at("method").get<std::string>(); }

// Answers one request that has been checked and whose handler is known to be set. Absent and null
// params both reach the handler as an empty object, so it need not tell the two apart.
json answer_input_request(const ClientHandlers& handlers, const json& request) {
  const std::string method = method_of(request);
  const json* params = member(request, "params");
  const json no_params = json::object();
  if (method == elicitation_method && params && is_url_elicitation(*params)) {
    // The handlers take forms only: a link the client cannot show is declined, not followed.
    return json{{"action", "decline"}};
  }
  return answer_server_request(handlers, method, params ? *params : no_params);
}

}  // namespace

// A result that is not an object, or has no string resultType, is an ordinary answer and not an
// error.
bool is_input_required(const json& result) {
  if (!result.is_object()) return false;
  const auto type = string_member(result, "resultType");
  return type && *type == "input_required";
}

// The limit is tested before counting: with a limit of 10, the call that finds 9 done raises it to
// 10 and returns, and the next one throws and leaves the count at 10.
void InputRounds::next() {
  if (done_ >= max_input_rounds) {
    throw MCPTransportError(MCPFailure::Protocol,
                            "MCP server asked for input more than " +
                                std::to_string(max_input_rounds) + " times for one request",
                            0);
  }
  ++done_;
}

// Each check makes the next one possible: the types of both members are settled before their sizes
// are read, and the number of requests is bounded before the loop looks into them.
void check_input_required(const std::string& method, const json& result) {
  if (!may_require_input(method))
    throw_malformed("answers " + method + ", which cannot take input");
  if (!is_input_required(result)) throw_malformed("has no resultType \"input_required\"");
  const json* requests = member(result, "inputRequests");
  const json* state = member(result, "requestState");
  if (requests && !requests->is_object())
    throw_malformed("has an inputRequests that is not an object");
  if (state && !state->is_string()) throw_malformed("has a requestState that is not a string");
  // An empty inputRequests counts as none. With a requestState it passes, and the retry then
  // carries the state alone; without one there would be nothing new to send.
  if ((!requests || requests->empty()) && !state)
    throw_malformed("has neither inputRequests nor requestState");
  if (state && state->get_ref<const std::string&>().size() > max_request_state_bytes)
    throw_malformed("has a requestState over " + std::to_string(max_request_state_bytes) +
                    " bytes");
  if (!requests) return;
  if (requests->size() > max_input_requests)
    throw_malformed("has more than " + std::to_string(max_input_requests) + " input requests");
  for (const auto& [key, request] : requests->items()) check_input_request(key, request);
}

// `params` is taken by value, so the caller's copy stays as it was and can serve for a later
// round. The whole result is checked before the first handler runs.
json input_retry_params(const ClientHandlers& handlers, const std::string& method, json params,
                        const json& result) {
  if (!params.is_object()) throw std::invalid_argument("MCP request params must be an object");
  check_input_required(method, result);
  // A previous round's answers and state belong to that round only.
  params.erase("inputResponses");
  params.erase("requestState");
  if (const json* requests = member(result, "inputRequests"); requests && !requests->empty()) {
    // All declared before any handler runs: nobody is asked a question whose answer is lost.
    for (const auto& [key, request] : requests->items()) {
      // A URL-mode elicitation needs the elicitation handler to be set as well, although it is
      // then declined without calling it.
      if (!handles_server_request(handlers, method_of(request)))
        throw_bad_request(key, "for " + method_of(request) + ", which this client did not declare");
    }
    // Answers gather in a separate object and are attached once complete. If a handler throws, the
    // exception leaves from here and no partly answered retry exists.
    json responses = json::object();
    for (const auto& [key, request] : requests->items())
      responses[key] = answer_input_request(handlers, request);
    params["inputResponses"] = std::move(responses);
  }
  // The state goes back exactly as received. When the result has none, the erase above has already
  // removed the older one.
  if (const json* state = member(result, "requestState")) params["requestState"] = *state;
  return params;
}

}  // namespace orvane::mcp::detail
