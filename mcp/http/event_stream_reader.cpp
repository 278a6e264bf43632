// Messages picked out of an event stream as it arrives.
#include "mcp/http/event_stream_reader.hpp"

#include <string>
#include <utility>

#include "interfaces/mcp_types.hpp"
#include "mcp/session/dispatcher.hpp"
#include "mcp/session/json_limits.hpp"

namespace orvane::mcp::detail {
namespace {

[[noreturn]] void throw_protocol(std::string message) {
  throw MCPTransportError(MCPFailure::Protocol, std::move(message), 0);
}

}  // namespace

EventStreamReader::EventStreamReader(std::optional<std::int64_t> id,
                                     std::shared_ptr<Dispatcher> dispatcher,
                                     vesk::transport::SseLimits limits)
    : id_(id), dispatcher_(std::move(dispatcher)), framer_(limits) {}

void EventStreamReader::frame_piece(std::string_view text, bool replaced) {
  if (!open_) return;
  if (replaced) damaged_ = true;
  open_ = framer_.feed(text,
                       [this](const vesk::transport::SseFrame& frame) { return on_event(frame); });
}

bool EventStreamReader::feed(std::string_view chunk) {
  repair_.feed(chunk,
               [this](std::string_view text, bool replaced) { frame_piece(text, replaced); });
  return open_;
}

void EventStreamReader::finish() {
  if (!answered_ && !framer_.closed()) {
    repair_.finish([this](std::string_view text, bool replaced) { frame_piece(text, replaced); });
    // The end of the body also ends an event that lacks its blank line.
    feed("\n\n");
    framer_.finish();
  }
  if (damaged_answer_) throw_protocol("MCP SSE response is not valid UTF-8");
  switch (framer_.error()) {
    case vesk::transport::SseError::None:
    case vesk::transport::SseError::Misuse:
      break;
    case vesk::transport::SseError::TooLarge:
      throw_protocol("MCP SSE response exceeds the event size limit");
    case vesk::transport::SseError::InvalidUtf8:
      throw_protocol("MCP SSE response is not valid UTF-8");
  }
}

json EventStreamReader::take_response() {
  finish();
  if (!answer_) throw_protocol("MCP SSE response had no JSON-RPC response matching the request id");
  return std::move(*answer_);
}

bool EventStreamReader::on_event(const vesk::transport::SseFrame& frame) {
  // Damage in a field of this event other than its data, or in lines no event took up,
  // leaves the data as it came.
  const bool damaged =
      std::exchange(damaged_, false) && frame.data.find("\xEF\xBF\xBD") != std::string_view::npos;
  if (frame.data.empty()) return true;
  json message;
  try {
    message = parse_json_bounded(frame.data);
  } catch (const json::exception&) {
    return true;
  }
  if (!message.is_object()) return true;
  // A request or notification is never the answer, even with our id.
  bool is_answer = false;
  if (id_ && !message.contains("method")) {
    const auto id = message.find("id");
    is_answer = id != message.end() && id->is_number_integer() && *id == json(*id_);
  }
  if (damaged) {
    if (is_answer) {
      // Reported by finish(), like the stream's other failures.
      damaged_answer_ = true;
      return false;
    }
    if (dispatcher_) dispatcher_->deliver_damaged(message);
    return true;
  }
  if (is_answer) {
    answered_ = true;
    if (dispatcher_) {
      dispatcher_->deliver(std::move(message));
    } else {
      answer_.emplace(std::move(message));
    }
    return false;
  }
  if (dispatcher_) dispatcher_->deliver(std::move(message));
  return true;
}

}  // namespace orvane::mcp::detail
