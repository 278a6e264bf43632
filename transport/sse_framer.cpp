#include "transport/sse_framer.hpp"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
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
#if defined(__x86_64__)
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

// What a byte announces when it starts a multi-byte sequence, following the WHATWG decoder:
// how many continuation bytes follow and the range allowed for the first of them (narrower after
// E0, ED, F0 and F4, which excludes overlong forms, surrogates and code points above U+10FFFF).
// `continuations` is 0 for a byte that cannot start one (0x80-0xC1, 0xF5-0xFF).
struct LeadByte {
  std::uint32_t continuations = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
};

constexpr LeadByte lead_byte(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {1, 0x80, 0xBF};
  if (byte >= 0xE0 && byte <= 0xEF)
    return {2, static_cast<unsigned char>(byte == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(byte == 0xED ? 0x9F : 0xBF)};
  if (byte >= 0xF0 && byte <= 0xF4)
    return {3, static_cast<unsigned char>(byte == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(byte == 0xF4 ? 0x8F : 0xBF)};
  return {};
}

// Length of the complete, valid multi-byte sequence at p (2 to 4), or 0 when the bytes in
// [p, p + n) do not hold one. Accepts exactly what the byte-wise decoder accepts.
std::size_t valid_sequence_length(const unsigned char* p, std::size_t n) {
  const LeadByte lead = lead_byte(p[0]);
  if (lead.continuations == 0) return 0;
  const std::size_t length = lead.continuations + 1;
  if (n < length || p[1] < lead.lower || p[1] > lead.upper) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
  }
  return length;
}

#if defined(__x86_64__)

// Lengths of valid text before line ends, 32 bytes at a time: the table-lookup UTF-8 check
// (three nibble lookups on each byte and the one before it, plus a test that the 3rd and 4th
// bytes of long sequences are continuations). It accepts exactly the well-formed sequences.
namespace avx2 {

#define VESK_AVX2 __attribute__((target("avx2")))

VESK_AVX2 inline __m256i prev_bytes(__m256i input, __m256i previous, int n) {
  // Bytes shifted by n positions, with the gap filled from the end of the previous block.
  const __m256i joined = _mm256_permute2x128_si256(previous, input, 0x21);
  switch (n) {
    case 1:
      return _mm256_alignr_epi8(input, joined, 15);
    case 2:
      return _mm256_alignr_epi8(input, joined, 14);
    default:
      return _mm256_alignr_epi8(input, joined, 13);
  }
}

VESK_AVX2 inline __m256i lookup(__m256i nibbles, const __m128i& table) {
  return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(table), nibbles);
}

VESK_AVX2 inline __m256i high_nibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

// Non-zero lanes mark bytes where the text so far is not well-formed (an incomplete sequence at
// the very end of the block is not flagged here; the next block or the caller catches it).
VESK_AVX2 inline __m256i utf8_errors(__m256i input, __m256i previous) {
  constexpr char kTooShort = 1 << 0;   // lead not followed by a continuation
  constexpr char kTooLong = 1 << 1;    // ASCII followed by a continuation
  constexpr char kOverlong3 = 1 << 2;  // E0 80..9F
  constexpr char kTooLarge = 1 << 3;   // F4 90..BF, F5..FF
  constexpr char kSurrogate = 1 << 4;  // ED A0..BF
  constexpr char kOverlong2 = 1 << 5;  // C0, C1
  constexpr char kTooLarge1000 = 1 << 6;
  constexpr char kOverlong4 = 1 << 6;  // F0 80..8F
  constexpr char kTwoConts = static_cast<char>(1 << 7);
  constexpr char kCarry = kTooShort | kTooLong | kTwoConts;

  const __m128i byte1_high_table = _mm_setr_epi8(
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts,
      kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
      kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);
  const __m128i byte1_low_table = _mm_setr_epi8(
      kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
      kCarry | kTooLarge, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000 | kSurrogate, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000);
  const __m128i byte2_high_table = _mm_setr_epi8(
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort,
      kTooShort);

  const __m256i prev1 = prev_bytes(input, previous, 1);
  const __m256i special = _mm256_and_si256(
      _mm256_and_si256(lookup(high_nibbles(prev1), byte1_high_table),
                       lookup(_mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)), byte1_low_table)),
      lookup(high_nibbles(input), byte2_high_table));

  // Bytes two after an E0..FF lead or three after an F0..FF lead must be continuations; those
  // positions carry 0x80 here, and a continuation there carries kTwoConts, which cancels it.
  const __m256i third = _mm256_subs_epu8(prev_bytes(input, previous, 2), _mm256_set1_epi8(0x60));
  const __m256i fourth = _mm256_subs_epu8(prev_bytes(input, previous, 3), _mm256_set1_epi8(0x70));
  const __m256i must_continue =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(must_continue, special);
}

// Length of a prefix of [p, p + n) made of whole, valid scalars other than CR and LF, ending on
// a block boundary or just before an unfinished sequence; may stop early, never late.
VESK_AVX2 std::size_t text_prefix(const unsigned char* p, std::size_t n) {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  __m256i previous = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i line_end =
        _mm256_or_si256(_mm256_cmpeq_epi8(input, lf), _mm256_cmpeq_epi8(input, cr));
    if (!_mm256_testz_si256(line_end, line_end)) break;
    // Always the full check: mixed text makes an all-ASCII shortcut an unpredictable branch.
    const __m256i errors = utf8_errors(input, previous);
    if (!_mm256_testz_si256(errors, errors)) break;
    previous = input;
  }
  // Step back over a sequence that the last accepted block leaves unfinished.
  for (std::size_t back = 1; back <= 3 && back <= i; ++back) {
    const unsigned char byte = p[i - back];
    if ((byte & 0xC0) == 0x80) continue;
    if (byte >= 0xC0) {
      const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
      if (length > back) i -= back;
    }
    break;
  }
  return i;
}

#undef VESK_AVX2

}  // namespace avx2

bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

#endif  // __x86_64__

// Length of a prefix of [p, p + n) made of whole, valid scalars other than CR and LF. Stops at
// the first byte it cannot vouch for, which the byte-wise path then examines.
std::size_t text_prefix(const unsigned char* p, std::size_t n) {
  std::size_t taken = 0;
#if defined(__x86_64__)
  if (n >= 32 && cpu_has_avx2()) taken = avx2::text_prefix(p, n);
#endif
  while (taken < n) {
    taken += plain_ascii_prefix(p + taken, n - taken);
    if (taken == n || p[taken] < 0x80) break;  // a line end
    const std::size_t length = valid_sequence_length(p + taken, n - taken);
    if (length == 0) break;
    taken += length;
  }
  return taken;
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

  const std::size_t taken = detail::text_prefix(p, n);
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
    const detail::LeadByte lead = detail::lead_byte(byte);
    if (lead.continuations == 0) return fail(SseError::InvalidUtf8);
    needed_ = lead.continuations;
    lower_ = lead.lower;
    upper_ = lead.upper;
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
  } else if (name == "retry") {
    // Digits only, else ignored; a value too long to matter saturates.
    if (!value.empty() && value.size() <= 18 &&
        value.find_first_not_of("0123456789") == std::string_view::npos) {
      std::uint64_t ms = 0;
      for (const char digit : value) ms = ms * 10 + static_cast<std::uint64_t>(digit - '0');
      retry_ms_ = ms;
    }
  }
  // Other fields carry nothing this framer reports.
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
