#pragma once

// A result of resultType "input_required": the server asks the client for input (elicitation,
// sampling, roots) and for the request to be sent again with the answers. These functions check
// such a result, answer its requests through the client's handlers and build the retry's
// params. No I/O and no threads: the lifecycle calls them from the calling coroutine, and the
// handlers run there.

#include <cstddef>
#include <string>

#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "mcp/client_handlers.hpp"

namespace orvane::mcp::detail {

// Most input requests one result may carry: each may ask a person something, so a server
// cannot queue an unbounded number of prompts in one round.
inline constexpr std::size_t max_input_requests = 16;
// Longest key of one input request; the key goes back as it came.
inline constexpr std::size_t max_input_request_key_bytes = 256;
// Largest requestState echoed back; the whole result is bounded by the transport, this bounds
// what one retry carries on top of the caller's params.
inline constexpr std::size_t max_request_state_bytes = 1024 * 1024;
// Rounds of input one request may take before the client gives up on it.
inline constexpr int max_input_rounds = 10;

// Whether `result` asks for input: its resultType is "input_required".
ORVANE_API bool is_input_required(const json& result);

// Counts the rounds of input of one request. One per request, owned by the call that sends it.
class ORVANE_API InputRounds {
 public:
  // `done`: the rounds the request already took (a caller that keeps only a count).
  explicit InputRounds(int done = 0) noexcept : done_(done) {}
  // Counts one more round; throws MCPTransportError (Protocol) once the request would take
  // more than max_input_rounds.
  void next();
  int done() const noexcept { return done_; }

 private:
  int done_ = 0;
};

// Checks the shape of an "input_required" result of `method`: only "tools/call", "prompts/get"
// and "resources/read" may return one; at least one of inputRequests and requestState; at most
// max_input_requests requests, each a known method with well-formed params; a requestState
// string of at most max_request_state_bytes. Throws MCPTransportError (Protocol) naming what is
// wrong.
ORVANE_API void check_input_required(const std::string& method, const json& result);

// The params of the retry of a request sent with `params` (an object) and answered with the
// "input_required" `result`: `params` with "inputResponses" (each request's answer under its
// key) and "requestState" (the received JSON value, unchanged) set, or removed when the result
// carries none. Checks `result` as check_input_required does first. Answers each request
// through answer_server_request with `handlers`, in key order, on the calling thread. Throws
// MCPTransportError (Protocol) for a malformed result and for a request whose handler is not
// set (the client did not declare it), std::invalid_argument when `params` is not an object,
// and whatever a handler throws (the call fails: no retry carries an error).
ORVANE_API json input_retry_params(const ClientHandlers& handlers, const std::string& method,
                                   json params, const json& result);

}  // namespace orvane::mcp::detail
