#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "interfaces/export.hpp"
#include "interfaces/json.hpp"

namespace orvane::mcp::detail {

// Deepest nesting of arrays and objects accepted from a peer. Copying,
// comparing and serialising a value recurse once per level, so an unbounded
// depth would let a peer overflow the stack long after parsing succeeded.
inline constexpr std::size_t max_json_depth = 512;

// Parses one JSON text received from a peer. Malformed text (a NUL byte and a
// number beyond the range of double included), and text nested more than
// `max_depth` levels deep, throw json::parse_error. The depth check
// is a flat scan of the text, so it cannot itself exhaust the stack.
ORVANE_API json parse_json_bounded(std::string_view text, std::size_t max_depth = max_json_depth);

// Ill-formed UTF-8 from a peer, repaired as a UTF-8 decoder does: each maximal ill-formed
// sequence becomes U+FFFD. A message damaged that way can still be read for its shape, so
// that only the call it answers fails, not everything else on its stream. Fed in pieces (an
// event stream's chunks), a sequence cut between two pieces is joined again.
// One thread at a time.
class ORVANE_API Utf8Repair {
 public:
  // Receives consecutive pieces of the repaired text: well-formed runs of the input
  // (`replaced` false) and each U+FFFD put in (`replaced` true).
  using Sink = std::function<void(std::string_view text, bool replaced)>;

  void feed(std::string_view input, const Sink& sink);
  // Ends the text: a sequence left incomplete becomes U+FFFD.
  void finish(const Sink& sink);

 private:
  void restart() noexcept;

  unsigned char pending_[4] = {};  // the sequence being read
  std::size_t pending_size_ = 0;
  std::size_t needed_ = 0;  // continuation bytes still to come
  unsigned char lower_ = 0x80;
  unsigned char upper_ = 0xBF;
};

// `text` repaired as by Utf8Repair, or nothing when it was well-formed UTF-8.
ORVANE_API std::optional<std::string> utf8_repaired(std::string_view text);

}  // namespace orvane::mcp::detail
