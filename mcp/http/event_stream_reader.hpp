#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "mcp/session/json_limits.hpp"
#include "transport/sse_framer.hpp"

namespace orvane::mcp::detail {

class Dispatcher;

// Reads an event-stream body fed chunk by chunk. Each event whose data is a JSON object is a
// message: with a dispatcher, every message is handed to it; the answer to request `id` (an
// object with that integer id and no "method") ends the stream. Without a dispatcher the
// answer is kept for take_response() and other messages are skipped. Unreadable events are
// skipped. Bytes that are not UTF-8 are read as U+FFFD: an event they damaged that is the
// answer fails the call, any other (a notification, a server request, which is refused)
// fails nothing. A reader without an id (the GET stream) reads until the body ends.
//
// Threads: one thread at a time (the engine thread while the body arrives,
// then the session's worker).
class ORVANE_API EventStreamReader {
 public:
  explicit EventStreamReader(std::optional<std::int64_t> id,
                             std::shared_ptr<Dispatcher> dispatcher = nullptr,
                             vesk::transport::SseLimits limits = {});

  // Frames one body chunk. False once the answer is in or the stream failed:
  // the rest of the body is not needed.
  bool feed(std::string_view chunk);

  // Declares the end of the body. Throws MCPTransportError (Protocol) for a stream over its
  // limits, or whose answer is not UTF-8.
  void finish();

  // finish(), then the answer kept without a dispatcher; throws when there is none.
  json take_response();

  bool answered() const noexcept { return answered_; }
  // What a resumption of this stream needs: its last event id and reconnection delay.
  std::string last_event_id() const { return std::string(framer_.last_id()); }
  std::optional<std::uint64_t> retry_ms() const noexcept { return framer_.retry_ms(); }

 private:
  bool on_event(const vesk::transport::SseFrame& frame);
  // Hands one piece of the repaired body to the framer.
  void frame_piece(std::string_view text, bool replaced);

  std::optional<std::int64_t> id_;
  std::shared_ptr<Dispatcher> dispatcher_;
  Utf8Repair repair_;
  vesk::transport::SseFramer framer_;
  bool open_ = true;
  // A U+FFFD went into the event being framed.
  bool damaged_ = false;
  bool damaged_answer_ = false;  // the answer came damaged: the call fails
  std::optional<json> answer_;
  bool answered_ = false;
};

}  // namespace orvane::mcp::detail
