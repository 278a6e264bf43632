#pragma once

// Response heads from header lines, and the body framing of the final head. A pure function of
// the lines it is given: no libcurl, no Asio, no clock, so it can be tested and fuzzed alone.

#include <cstdint>
#include <string>
#include <string_view>

#include "transport/transport.hpp"

namespace vesk::transport {

// ASCII lower case; header names and host names are compared this way.
std::string ascii_lower(std::string_view text);

// Framing of a final head, from the request method, the version, the status and the headers.
BodyFraming classify_framing(std::string_view method, const ResponseHead& head);

// Follows the heads of one response, line by line as libcurl hands them over (status lines,
// header lines and the blank line ending each head, interim 1xx heads included), and keeps only
// the final head. Every line counts toward the byte limit until the final head is complete;
// lines after it are neither parsed nor counted. One thread at a time.
class ResponseHeadParser {
 public:
  enum class Step {
    Continue,     // line taken; the final head is not complete yet, or was already
    FinalHead,    // this line completed the final head; head() holds it, framing included
    LimitReached  // the line took the head bytes over the limit; nothing more is parsed
  };

  ResponseHeadParser() = default;
  // `method` decides the framing of a HEAD response; `max_bytes` bounds all head lines.
  ResponseHeadParser(std::string_view method, std::uint64_t max_bytes);

  // One line with its terminator, exactly as received.
  Step take_line(std::string_view line);

  const ResponseHead& head() const noexcept { return head_; }
  // The final head has been completed (it may still have been refused by its consumer).
  bool complete() const noexcept { return complete_; }
  // A status line was seen, interim ones included.
  bool status_seen() const noexcept { return status_seen_; }
  // Between a status line and the blank line that ends its head.
  bool in_head() const noexcept { return in_head_; }
  bool limit_hit() const noexcept { return limit_hit_; }
  std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  Step end_of_head();
  void start_head(std::string_view status_line);
  void fold_into_last_header(std::string_view continuation);
  void add_header(std::string_view line);

  bool head_request_ = false;
  std::uint64_t max_bytes_ = 0;
  ResponseHead head_;
  std::uint64_t bytes_ = 0;
  bool in_head_ = false;
  bool status_seen_ = false;
  bool complete_ = false;
  bool limit_hit_ = false;
};

}  // namespace vesk::transport
