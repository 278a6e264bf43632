#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "transport/sse_framer.hpp"

namespace orvane::mcp::detail {

// Finds the answer to one request in an event-stream body fed chunk by chunk:
// the first event whose data is a JSON object with the request's integer id
// and no "method". Requests and notifications (whatever their id), other ids
// and unreadable events are skipped.
//
// Threads: one thread at a time (the engine thread while the body arrives,
// then the session's worker).
class ORVANE_API EventStreamReader {
 public:
  explicit EventStreamReader(std::int64_t id, vesk::transport::SseLimits limits = {});

  // Frames one body chunk. False once the answer is in or the stream failed:
  // the rest of the body is not needed.
  bool feed(std::string_view chunk);

  // The matching response, once the body ended or feed returned false.
  // Throws MCPTransportError (Protocol) for a stream over its limits, one
  // that is not UTF-8, or one without the answer.
  json take_response();

 private:
  bool on_event(const vesk::transport::SseFrame& frame);

  std::int64_t id_;
  vesk::transport::SseFramer framer_;
  std::optional<json> answer_;
};

}  // namespace orvane::mcp::detail
