/*
 * Models the framer as a chain of small steps. Each byte is counted, then collected into a UTF-8
 * sequence; each finished code point either extends the current line or ends it, and each ended
 * line updates the pending data, type and id or emits an event. A false from any step climbs
 * straight back to the caller, and by then the model is closed, so later feeds are refused. The
 * two run functions at the end drive the real framer and this model through the same calls and
 * return traces that can be compared with ==.
 */
#pragma once

// A deliberately plain model of the event-stream framer: one byte at a time, code points decoded
// numerically, no shortcuts. Tests and the fuzz target compare the real framer against it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/sse_framer.hpp"

namespace vesk::transport::test {

struct Event {
  std::string event;
  std::string data;
  std::string id;
  bool operator==(const Event&) const = default;
};

// What a run of a framer produced: its events, its final state and each feed's return value.
struct Trace {
  std::vector<Event> events;
  std::vector<bool> feed_results;
  SseError error = SseError::None;
  bool closed = false;
  std::uint64_t fed = 0;
  bool operator==(const Trace&) const = default;
};

class ReferenceFramer {
 public:
  explicit ReferenceFramer(SseLimits limits) : limits_(limits) {}

  // Feeds bytes; the consumer stops once `events` holds `stop_after` events.
  bool feed(std::string_view bytes, std::vector<Event>& events, std::size_t stop_after) {
    if (closed_) return false;
    for (const char c : bytes) {
      // The limit is tested before the byte is counted or looked at. With max_total 9, a tenth
      // byte gives TooLarge even if it is also invalid UTF-8, and fed_ stays at 9.
      if (fed_ == limits_.max_total) return fail(SseError::TooLarge);
      ++fed_;
      if (!byte(static_cast<unsigned char>(c), events, stop_after)) return false;
    }
    return true;
  }

  void finish() {
    if (closed_) return;
    // A sequence left open between feeds is legal, since the next chunk may complete it; only the
    // end of the stream turns it into an error. An unfinished line or event is dropped without
    // one.
    if (needed_ != 0) fail(SseError::InvalidUtf8);
    closed_ = true;
  }

  SseError error() const { return error_; }
  bool closed() const { return closed_; }
  std::uint64_t fed() const { return fed_; }

 private:
  bool fail(SseError e) {
    // The first error is kept; a later failure cannot replace it.
    if (error_ == SseError::None) error_ = e;
    closed_ = true;
    return false;
  }

  bool byte(unsigned char b, std::vector<Event>& events, std::size_t stop_after) {
    if (needed_ == 0) {
      if (b < 0x80) {
        code_point_ = b;
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed_ = 1;
        code_point_ = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // The narrowed range applies to the second byte only. After E0, bytes below A0 would be
        // overlong; after ED, bytes above 9F would encode surrogates.
        lower_ = b == 0xE0 ? 0xA0 : 0x80;
        upper_ = b == 0xED ? 0x9F : 0xBF;
        needed_ = 2;
        code_point_ = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // After F0, a second byte below 90 would be overlong; after F4, one above 8F would pass
        // U+10FFFF.
        lower_ = b == 0xF0 ? 0x90 : 0x80;
        upper_ = b == 0xF4 ? 0x8F : 0xBF;
        needed_ = 3;
        code_point_ = b & 0x07;
      } else {
        return fail(SseError::InvalidUtf8);
      }
      pending_.assign(1, static_cast<char>(b));
      if (needed_ != 0) return true;
    } else {
      if (b < lower_ || b > upper_) return fail(SseError::InvalidUtf8);
      // Back to the full continuation range, which two-byte leads rely on because they do not set
      // it themselves.
      lower_ = 0x80;
      upper_ = 0xBF;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      code_point_ = (code_point_ << 6) | (b & 0x3F);
      pending_.push_back(static_cast<char>(b));
      if (--needed_ != 0) return true;
    }
    return scalar(code_point_, pending_, events, stop_after);
  }

  bool scalar(std::uint32_t cp, const std::string& bytes, std::vector<Event>& events,
              std::size_t stop_after) {
    if (first_) {
      // Cleared by the first code point whatever it is, so a BOM is dropped only at the very
      // start.
      first_ = false;
      if (cp == 0xFEFF) return true;
    }
    const bool was_cr = after_cr_;
    after_cr_ = cp == '\r';
    // CR has already ended the line, so the LF of a CR LF pair is swallowed. after_cr_ is updated
    // first, so in CR LF LF the second LF still ends a line.
    if (cp == '\n' && was_cr) return true;
    if (cp == '\r' || cp == '\n') {
      const bool ok = line_end(events, stop_after);
      line_.clear();
      return ok;
    }
    // A code point is added whole or not at all. With max_line 10, nine bytes plus a two-byte
    // character make 11 and fail.
    if (line_.size() + bytes.size() > limits_.max_line) return fail(SseError::TooLarge);
    line_ += bytes;
    return true;
  }

  // Sizes here stay small enough in tests that plain addition cannot overflow.
  bool fits(std::uint64_t d, std::uint64_t e, std::uint64_t i) const {
    return d + e + i <= limits_.max_event;
  }

  bool line_end(std::vector<Event>& events, std::size_t stop_after) {
    if (line_.empty()) {
      if (has_data_) {
        // has_data_ decides, not the length of data_, because a bare "data" field gives an event
        // with empty data.
        events.push_back({event_.empty() ? "message" : event_, data_, id_});
        data_.clear();
        has_data_ = false;
        // The event is stored before the test, so a stop_after of 0 behaves like 1.
        if (events.size() >= stop_after) {
          event_.clear();
          closed_ = true;
          return false;
        }
      }
      // The type is reset at each empty line, with or without an event, while id_ carries over.
      event_.clear();
      return true;
    }
    if (line_[0] == ':') return true;
    std::string name = line_;
    std::string value;
    const auto colon = line_.find(':');
    if (colon != std::string::npos) {
      name = line_.substr(0, colon);
      value = line_.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    }
    if (name == "data") {
      // The joining line feed counts: "ab" followed by "cde" is 2 + 3 + 1 = 6.
      const std::uint64_t size = data_.size() + value.size() + (has_data_ ? 1 : 0);
      if (!fits(size, event_.size(), id_.size())) return fail(SseError::TooLarge);
      data_ = has_data_ ? data_ + "\n" + value : value;
      has_data_ = true;
    } else if (name == "event") {
      if (!fits(data_.size(), value.size(), id_.size())) return fail(SseError::TooLarge);
      event_ = value;
    } else if (name == "id" && value.find('\0') == std::string::npos) {
      if (!fits(data_.size(), event_.size(), value.size())) return fail(SseError::TooLarge);
      id_ = value;
    }
    return true;
  }

  SseLimits limits_;
  SseError error_ = SseError::None;
  bool closed_ = false;
  std::uint64_t fed_ = 0;
  std::uint32_t needed_ = 0;
  std::uint32_t code_point_ = 0;
  unsigned char lower_ = 0x80;
  unsigned char upper_ = 0xBF;
  std::string pending_;
  bool first_ = true;
  bool after_cr_ = false;
  bool has_data_ = false;
  std::string line_;
  std::string data_;
  std::string event_;
  std::string id_;
};

// Runs the real framer over `chunks`, stopping after `stop_after` events, then calls finish().
inline Trace run_framer(const std::vector<std::string_view>& chunks, SseLimits limits,
                        std::size_t stop_after = SIZE_MAX, bool finish = true) {
  Trace trace;
  SseFramer framer(limits);
  const SseFramer::Callback callback = [&](const SseFrame& frame) {
    trace.events.push_back(
        {std::string(frame.event), std::string(frame.data), std::string(frame.id)});
    return trace.events.size() < stop_after;
  };
  // Chunks keep coming after the framer closes, so feed_results has one entry per chunk in both
  // runs.
  for (const auto chunk : chunks) trace.feed_results.push_back(framer.feed(chunk, callback));
  if (finish) framer.finish();
  trace.error = framer.error();
  trace.closed = framer.closed();
  trace.fed = framer.fed();
  return trace;
}

inline Trace run_reference(const std::vector<std::string_view>& chunks, SseLimits limits,
                           std::size_t stop_after = SIZE_MAX, bool finish = true) {
  Trace trace;
  ReferenceFramer framer(limits);
  for (const auto chunk : chunks) {
    trace.feed_results.push_back(framer.feed(chunk, trace.events, stop_after));
  }
  if (finish) framer.finish();
  trace.error = framer.error();
  trace.closed = framer.closed();
  trace.fed = framer.fed();
  return trace;
}

}  // namespace vesk::transport::test
