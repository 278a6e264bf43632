#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "interfaces/export.hpp"

namespace vesk::transport {

// Bounds on what one event stream may make the framer hold or read.
struct SseLimits {
  // Largest line in bytes, terminator excluded. A data line carries a whole JSON-RPC message, so
  // this is generous; it still keeps a peer that never sends a line end from growing the buffer.
  std::uint64_t max_line = std::uint64_t{16} << 20;
  // Largest sum of an event's data (joining line feeds included), event type and id, in bytes.
  std::uint64_t max_event = std::uint64_t{16} << 20;
  // Largest number of bytes fed over the framer's life; unbounded by default because event
  // streams may stay open indefinitely.
  std::uint64_t max_total = std::numeric_limits<std::uint64_t>::max();
};

enum class SseError : std::uint32_t {
  None = 0,
  TooLarge = 1,     // a line, an event or the whole stream exceeded its limit
  InvalidUtf8 = 2,  // an invalid byte, or the stream ended inside a sequence
  Misuse = 3,       // called from inside its own callback, or without a callback
};

// One dispatched event. The views point into the framer and are valid only during the callback.
struct SseFrame {
  std::string_view event;  // "message" when the stream set no type
  std::string_view data;   // data lines joined with line feeds, no final line feed
  std::string_view id;     // last event id seen so far, possibly empty
};

// Incremental parser of a text/event-stream body: strict UTF-8, events delivered through a
// callback. Chunks may be split anywhere. It stops at the first error and keeps it; a stopped
// framer accepts nothing more, and a new stream needs a new framer. One thread at a time.
class ORVANE_API SseFramer {
 public:
  // Returns true to continue, false to stop the framer (closing it without an error).
  using Callback = std::function<bool(const SseFrame&)>;

  explicit SseFramer(SseLimits limits);

  SseFramer(const SseFramer&) = delete;
  SseFramer& operator=(const SseFramer&) = delete;

  // Parses `bytes`, calling `callback` for each complete event. Returns true when every byte was
  // consumed and the framer is still open; false when it is or became closed, or the call was
  // refused (from inside the callback, or with an empty callback: SseError::Misuse). An exception
  // from the callback closes the framer and propagates.
  bool feed(std::string_view bytes, const Callback& callback);

  // Declares the end of the stream: an unterminated line or event is discarded, never
  // dispatched. Ending inside a UTF-8 sequence records SseError::InvalidUtf8; calling it from
  // inside the callback records SseError::Misuse.
  void finish();

  // The first error, SseError::None until one occurs (also after a consumer stop or finish()).
  SseError error() const noexcept { return error_; }
  // True after an error, a consumer stop, an exception from the callback, or finish().
  bool closed() const noexcept { return closed_; }
  // Bytes accepted so far.
  std::uint64_t fed() const noexcept { return fed_; }
  // The last event id seen so far (the one a reconnection names), dispatched or not.
  std::string_view last_id() const noexcept { return last_id_; }
  // The last valid "retry" field in milliseconds, once one came.
  std::optional<std::uint64_t> retry_ms() const noexcept { return retry_ms_; }
  const SseLimits& limits() const noexcept { return limits_; }

 private:
  bool process_line(const Callback& callback);
  bool consume_byte(unsigned char byte, const Callback& callback);
  bool consume_scalar(std::string_view bytes, const Callback& callback);
  bool fits_event(std::uint64_t data_size, std::uint64_t event_size,
                  std::uint64_t id_size) const noexcept;
  bool fail(SseError error) noexcept;
  // Appends the longest prefix of `bytes` that is certain to be ordinary line text, within the
  // line and total limits; returns how many bytes it took.
  std::size_t take_plain_run(std::string_view bytes);

  SseLimits limits_;
  SseError error_ = SseError::None;
  std::uint64_t fed_ = 0;
  std::string line_;
  std::string data_;
  std::string event_;
  std::string last_id_;
  std::optional<std::uint64_t> retry_ms_;
  unsigned char scalar_[4] = {};
  std::uint32_t scalar_len_ = 0;
  std::uint32_t needed_ = 0;
  std::uint8_t lower_ = 0x80;
  std::uint8_t upper_ = 0xBF;
  bool bom_pending_ = true;
  bool after_cr_ = false;
  bool has_data_ = false;
  bool closed_ = false;
  bool in_feed_ = false;
};

}  // namespace vesk::transport
