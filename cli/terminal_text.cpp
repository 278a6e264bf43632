#include "cli/terminal_text.hpp"

#include <cstddef>

namespace orvane::cli {
namespace {

enum class Style { Text, Line, Json };

constexpr char kHex[] = "0123456789abcdef";

// Characters that reorder the text around them: a string can make what
// follows it read differently from what it is.
bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

bool needs_escape(char32_t c, Style style) {
  if ((c == '\n' || c == '\t') && style != Style::Line) return false;
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_bidi_control(c);
}

bool continuation(std::string_view text, std::size_t i, unsigned char low = 0x80,
                  unsigned char high = 0xBF) {
  if (i >= text.size()) return false;
  const auto byte = static_cast<unsigned char>(text[i]);
  return byte >= low && byte <= high;
}

// Length of the well-formed UTF-8 sequence at `i` (overlong forms, surrogates
// and values beyond U+10FFFF are not), with its code point; 0 if there is none.
std::size_t decode(std::string_view text, std::size_t i, char32_t& c) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const auto bits = [&](std::size_t n) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[i + n]) & 0x3F);
  };
  if (lead < 0x80) {
    c = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF && continuation(text, i + 1)) {
    c = (static_cast<char32_t>(lead & 0x1F) << 6) | bits(1);
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    if (!continuation(text, i + 1, low, high) || !continuation(text, i + 2)) return 0;
    c = (static_cast<char32_t>(lead & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    if (!continuation(text, i + 1, low, high) || !continuation(text, i + 2) ||
        !continuation(text, i + 3)) {
      return 0;
    }
    c = (static_cast<char32_t>(lead & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    return 4;
  }
  return 0;
}

void append_hex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Text and line styles: "\xNN" for one byte (a control below 0x80 or a stray
// byte), "\uNNNN" for a character. JSON style: "\uNNNN" always, valid inside
// a JSON string, which is the only place such characters occur in dumped JSON.
void append_escape(std::string& out, char32_t c, bool stray_byte, Style style) {
  if (style == Style::Json && stray_byte) c = 0xFFFD;
  if (style != Style::Json && (stray_byte || c < 0x80)) {
    out += "\\x";
    append_hex(out, c, 2);
  } else {
    out += "\\u";
    append_hex(out, c, 4);
  }
}

std::string escape(std::string_view text, Style style) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char byte = text[i];
    if (byte >= 0x20 && byte < 0x7F) {  // printable ASCII, the common case
      out += byte;
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t length = decode(text, i, c);
    if (length == 0) {
      append_escape(out, static_cast<unsigned char>(byte), true, style);
      ++i;
      continue;
    }
    // A carriage return ending a line overwrites nothing.
    const bool line_end =
        c == '\r' && style == Style::Text && i + 1 < text.size() && text[i + 1] == '\n';
    if (needs_escape(c, style) && !line_end) {
      append_escape(out, c, false, style);
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace

std::string terminal_text(std::string_view text) { return escape(text, Style::Text); }

std::string terminal_line(std::string_view text) { return escape(text, Style::Line); }

std::string quoted_value(std::string_view value) { return "'" + terminal_line(value) + "'"; }

std::string terminal_json(const json& value) {
  return escape(value.dump(2, ' ', false, json::error_handler_t::replace), Style::Json);
}

}  // namespace orvane::cli
