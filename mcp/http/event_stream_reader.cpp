// The answer to one request, picked out of an event stream as it arrives.
#include "mcp/http/event_stream_reader.hpp"

#include <string>
#include <utility>

#include "interfaces/mcp_types.hpp"
#include "mcp/json_limits.hpp"

namespace orvane::mcp::detail {
namespace {

[[noreturn]] void throw_protocol(std::string message) {
  throw MCPTransportError(MCPFailure::Protocol, std::move(message), 0);
}

}  // namespace

EventStreamReader::EventStreamReader(std::int64_t id, vesk::transport::SseLimits limits)
    : id_(id), framer_(limits) {}

bool EventStreamReader::feed(std::string_view chunk) {
  return framer_.feed(chunk,
                      [this](const vesk::transport::SseFrame& frame) { return on_event(frame); });
}

json EventStreamReader::take_response() {
  if (!answer_ && !framer_.closed()) {
    // The end of the body also ends an event that lacks its blank line.
    feed("\n\n");
    framer_.finish();
  }
  switch (framer_.error()) {
    case vesk::transport::SseError::None:
    case vesk::transport::SseError::Misuse:
      break;
    case vesk::transport::SseError::TooLarge:
      throw_protocol("MCP SSE response exceeds the event size limit");
    case vesk::transport::SseError::InvalidUtf8:
      throw_protocol("MCP SSE response is not valid UTF-8");
  }
  if (!answer_) throw_protocol("MCP SSE response had no JSON-RPC response matching the request id");
  return std::move(*answer_);
}

bool EventStreamReader::on_event(const vesk::transport::SseFrame& frame) {
  if (frame.data.empty()) return true;
  try {
    json message = parse_json_bounded(frame.data);
    // A request or notification is never the answer, even with our id.
    if (!message.is_object() || message.contains("method")) return true;
    const auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer() || *id != json(id_)) return true;
    answer_.emplace(std::move(message));
    return false;
  } catch (const json::exception&) {
    return true;
  }
}

}  // namespace orvane::mcp::detail
