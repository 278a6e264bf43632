#include "transport/sse_framer.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vesk::transport {
namespace detail {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kDefaultEventType = "message";

bool is_line_end(std::string_view scalar) {
  return scalar.size() == 1 && (scalar[0] == '\r' || scalar[0] == '\n');
}

// Length of the prefix of [p, p + n) made of ASCII bytes other than CR and LF.
std::size_t plain_ascii_prefix(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i line_end = _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr));
    // The top bit of each lane is set for a line end or a byte of 0x80 and above.
    const int stop = _mm_movemask_epi8(_mm_or_si128(line_end, v));
    if (stop != 0) return i + static_cast<std::size_t>(__builtin_ctz(stop));
  }
#endif
  while (i < n && p[i] < 0x80 && p[i] != '\n' && p[i] != '\r') ++i;
  return i;
}

// Length of the complete, valid multi-byte sequence at p (2 to 4), or 0 when the bytes in
// [p, p + n) do not hold one. Accepts exactly what the byte-wise decoder accepts.
std::size_t valid_sequence_length(const unsigned char* p, std::size_t n) {
  const unsigned char lead = p[0];
  std::size_t length = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return 0;
  }
  if (n < length || p[1] < lower || p[1] > upper) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace
}  // namespace detail

SseFramer::SseFramer(SseLimits limits) : limits_(limits) {}

bool SseFramer::fail(SseError error) noexcept {
  if (error_ == SseError::None) error_ = error;
  closed_ = true;
  return false;
}

bool SseFramer::fits_event(std::uint64_t data_size, std::uint64_t event_size,
                           std::uint64_t id_size) const noexcept {
  const std::uint64_t max = limits_.max_event;
  return data_size <= max && event_size <= max - data_size &&
         id_size <= max - data_size - event_size;
}

bool SseFramer::feed(std::string_view bytes, const Callback& callback) {
  if (in_feed_) return fail(SseError::Misuse);
  if (closed_) return false;
  if (!callback) return fail(SseError::Misuse);

  struct FeedScope {
    bool& flag;
    explicit FeedScope(bool& f) : flag(f) { flag = true; }
    ~FeedScope() { flag = false; }
  } scope(in_feed_);

  std::size_t i = 0;
  while (i < bytes.size()) {
    // Between scalars and lines, runs of ordinary text skip the byte-wise state machine.
    if (needed_ == 0 && !after_cr_ && !bom_pending_) {
      i += take_plain_run(bytes.substr(i));
      if (i == bytes.size()) break;
    }
    if (fed_ == limits_.max_total) return fail(SseError::TooLarge);
    ++fed_;
    if (!consume_byte(static_cast<unsigned char>(bytes[i++]), callback)) return false;
  }
  return !closed_;
}

std::size_t SseFramer::take_plain_run(std::string_view bytes) {
  // Only bytes that fit both budgets are taken, so a limit is always hit on the byte-wise path,
  // at the same byte and with the same error as without this shortcut.
  const std::uint64_t total_room = limits_.max_total - fed_;
  const std::uint64_t line_room = limits_.max_line - line_.size();
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>({bytes.size(), total_room, line_room}));
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());

  std::size_t taken = 0;
  while (taken < n) {
    taken += detail::plain_ascii_prefix(p + taken, n - taken);
    if (taken == n || p[taken] < 0x80) break;  // a line end
    const std::size_t length = detail::valid_sequence_length(p + taken, n - taken);
    if (length == 0) break;
    taken += length;
  }
  line_.append(bytes.data(), taken);
  fed_ += taken;
  return taken;
}

bool SseFramer::consume_byte(unsigned char byte, const Callback& callback) {
  if (needed_ == 0) {
    if (byte < 0x80) {
      const char c = static_cast<char>(byte);
      return consume_scalar(std::string_view(&c, 1), callback);
    }
    lower_ = 0x80;
    upper_ = 0xBF;
    if (byte >= 0xC2 && byte <= 0xDF) {
      needed_ = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      needed_ = 2;
      if (byte == 0xE0) lower_ = 0xA0;
      if (byte == 0xED) upper_ = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      needed_ = 3;
      if (byte == 0xF0) lower_ = 0x90;
      if (byte == 0xF4) upper_ = 0x8F;
    } else {
      return fail(SseError::InvalidUtf8);
    }
    scalar_[0] = byte;
    scalar_len_ = 1;
    return true;
  }

  if (byte < lower_ || byte > upper_) return fail(SseError::InvalidUtf8);
  scalar_[scalar_len_++] = byte;
  --needed_;
  lower_ = 0x80;
  upper_ = 0xBF;
  if (needed_ != 0) return true;
  const std::string_view scalar(reinterpret_cast<const char*>(scalar_), scalar_len_);
  scalar_len_ = 0;
  return consume_scalar(scalar, callback);
}

bool SseFramer::consume_scalar(std::string_view bytes, const Callback& callback) {
  if (bom_pending_) {
    bom_pending_ = false;
    if (bytes == detail::kByteOrderMark) return true;
  }
  if (detail::is_line_end(bytes)) {
    const bool is_cr = bytes[0] == '\r';
    if (after_cr_) {
      after_cr_ = false;
      if (!is_cr) return true;  // the LF of a CR LF pair
    }
    after_cr_ = is_cr;
    const bool open = process_line(callback);
    line_.clear();
    return open;
  }
  after_cr_ = false;
  if (limits_.max_line - line_.size() < bytes.size()) return fail(SseError::TooLarge);
  line_.append(bytes);
  return true;
}

bool SseFramer::process_line(const Callback& callback) {
  const std::string_view line = line_;
  if (line.empty()) {
    if (!has_data_) {
      event_.clear();
      return true;
    }
    const SseFrame frame{event_.empty() ? detail::kDefaultEventType : std::string_view(event_),
                         data_, last_id_};
    bool keep_going = false;
    try {
      keep_going = callback(frame);
    } catch (...) {
      closed_ = true;
      throw;
    }
    data_.clear();
    event_.clear();
    has_data_ = false;
    if (!keep_going) {
      closed_ = true;
      return false;
    }
    // The callback may have closed the framer by calling it re-entrantly.
    return !closed_;
  }
  if (line.front() == ':') return true;  // comment

  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }

  if (name == "data") {
    const std::uint64_t new_size = data_.size() + value.size() + (has_data_ ? 1 : 0);
    if (!fits_event(new_size, event_.size(), last_id_.size())) return fail(SseError::TooLarge);
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (name == "event") {
    if (!fits_event(data_.size(), value.size(), last_id_.size())) {
      return fail(SseError::TooLarge);
    }
    event_.assign(value);
  } else if (name == "id") {
    if (value.find('\0') != std::string_view::npos) return true;
    if (!fits_event(data_.size(), event_.size(), value.size())) return fail(SseError::TooLarge);
    last_id_.assign(value);
  }
  // Other fields, retry included, carry nothing this framer reports.
  return true;
}

void SseFramer::finish() {
  if (in_feed_) {
    fail(SseError::Misuse);
    return;
  }
  if (closed_) return;
  if (needed_ != 0) fail(SseError::InvalidUtf8);
  closed_ = true;
  // An unterminated line or event is incomplete and is never dispatched.
  line_.clear();
  data_.clear();
  event_.clear();
  has_data_ = false;
}

}  // namespace vesk::transport
