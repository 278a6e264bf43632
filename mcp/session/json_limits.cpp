#include "mcp/session/json_limits.hpp"

#include <cstdint>
#include <cstring>
#include <string>

namespace orvane::mcp::detail {
namespace {

// The library's lexer takes a NUL byte as the end of the text, so whatever follows a complete
// value would be ignored; valid JSON never holds a raw NUL (strings must escape it).
[[noreturn]] void throw_nul_byte(std::size_t byte) {
  throw json::parse_error::create(
      101, byte, "syntax error while parsing value - unexpected NUL byte; expected end of input",
      nullptr);
}

[[noreturn]] void throw_too_deep(std::size_t byte, std::size_t max_depth) {
  throw json::parse_error::create(101, byte,
                                  "syntax error while parsing value - nesting depth limit of " +
                                      std::to_string(max_depth) + " levels exceeded",
                                  nullptr);
}

// Tracks bracket depth outside of strings. For valid JSON this is exactly the
// nesting depth; for invalid JSON it may differ, which only decides which of
// two parse errors is reported.
void check_depth(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '\0':
        throw_nul_byte(i + 1);
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) throw_too_deep(i + 1, max_depth);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
}

// "[json.exception.out_of_range.406] number overflow ..." without its bracketed id.
std::string without_exception_id(std::string_view what) {
  const std::size_t end = what.find("] ");
  return std::string(end == std::string_view::npos ? what : what.substr(end + 2));
}

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

bool ascii_word(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return (word & 0x8080808080808080ull) == 0;
}

}  // namespace

void Utf8Repair::restart() noexcept {
  pending_size_ = 0;
  needed_ = 0;
  lower_ = 0x80;
  upper_ = 0xBF;
}

void Utf8Repair::feed(std::string_view input, const Sink& sink) {
  const std::size_t size = input.size();
  std::size_t run = 0;  // where the well-formed run not yet handed on begins
  // Where the sequence being read began in `input`; npos while it began in an earlier piece.
  std::size_t sequence = pending_size_ > 0 ? std::string_view::npos : 0;
  const auto hand_on = [&](std::size_t end) {
    if (end > run) sink(input.substr(run, end - run), false);
  };
  std::size_t i = 0;
  while (i < size) {
    const auto byte = static_cast<unsigned char>(input[i]);
    if (needed_ == 0) {
      if (byte < 0x80) {
        ++i;
        while (i + 8 <= size && ascii_word(input.data() + i)) i += 8;
        continue;
      }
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
        hand_on(i);
        sink(replacement_character, true);
        run = ++i;
        continue;
      }
      pending_[0] = byte;
      pending_size_ = 1;
      sequence = i++;
      continue;
    }
    if (byte < lower_ || byte > upper_) {
      // The sequence so far is ill-formed; this byte is read again on its own.
      hand_on(sequence == std::string_view::npos ? 0 : sequence);
      sink(replacement_character, true);
      restart();
      run = i;
      continue;
    }
    pending_[pending_size_++] = byte;
    lower_ = 0x80;
    upper_ = 0xBF;
    ++i;
    if (--needed_ > 0) continue;
    if (sequence == std::string_view::npos) {
      // Begun in an earlier piece: its bytes are handed on from here.
      sink(std::string_view(reinterpret_cast<const char*>(pending_), pending_size_), false);
      run = i;
    }
    pending_size_ = 0;
  }
  // A sequence still open waits for the next piece; its bytes here are kept, not handed on.
  if (needed_ == 0) {
    hand_on(size);
  } else if (sequence != std::string_view::npos) {
    hand_on(sequence);
  }
}

void Utf8Repair::finish(const Sink& sink) {
  if (needed_ == 0) return;
  restart();
  sink(replacement_character, true);
}

std::optional<std::string> utf8_repaired(std::string_view text) {
  std::string out;
  bool replaced_any = false;
  const Utf8Repair::Sink sink = [&](std::string_view piece, bool replaced) {
    out.append(piece);
    replaced_any = replaced_any || replaced;
  };
  Utf8Repair repair;
  repair.feed(text, sink);
  repair.finish(sink);
  if (!replaced_any) return std::nullopt;
  return out;
}

json parse_json_bounded(std::string_view text, std::size_t max_depth) {
  check_depth(text, max_depth);
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::out_of_range& e) {
    // A number beyond the range of double is text the peer should not have sent, like any
    // other malformed text; the library alone reports it as out_of_range (406).
    throw json::parse_error::create(101, 0, without_exception_id(e.what()), nullptr);
  }
}

}  // namespace orvane::mcp::detail
