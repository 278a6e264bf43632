/*
 * Turns the header lines of an HTTP response, fed one at a time to take_line(), into a
 * ResponseHead and decides how its body is delimited. A status line starts a head, later lines add
 * or extend headers, and a blank line ends it. Interim heads are dropped, so FinalHead is returned
 * once, for the first head with status 200 or above. After that, lines are ignored; after the byte
 * limit is passed, each call reports LimitReached.
 */
#include "transport/detail/response_head_parser.hpp"

#include <algorithm>

namespace vesk::transport {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Leading spaces and tabs; trailing spaces, tabs and line ends.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && (is_blank(text.back()) || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool is_head_method(std::string_view method) {
  // The size test comes first, so other lengths are rejected without making a lower-case copy.
  return method.size() == 4 && ascii_lower(method) == "head";
}

// The match is exact and case-sensitive: "HTTP/2.0" gives Unknown, and the body is then framed by
// its headers.
HttpVersion version_token(std::string_view token) {
  if (token == "HTTP/1.0") return HttpVersion::Http1_0;
  if (token == "HTTP/1.1") return HttpVersion::Http1_1;
  if (token == "HTTP/2") return HttpVersion::Http2;
  if (token == "HTTP/3") return HttpVersion::Http3;
  return HttpVersion::Unknown;
}

// Digits from the start of the first three characters; a malformed code yields what came before.
std::int32_t status_code(std::string_view rest) {
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  std::int32_t value = 0;
  // "204 No Content" gives 204. "20x" gives 20, which end_of_head() then drops like an interim
  // head because it is below 200.
  for (char c : rest.substr(0, 3)) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
  }
  return value;
}

// 18 digits always fit in 64 bits; longer values are not a usable length.
constexpr std::size_t max_length_digits = 18;

bool is_length_piece(std::string_view piece) {
  return !piece.empty() && piece.size() <= max_length_digits &&
         std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Needs lower-case header names, which add_header() produces. Repeated lengths must agree as text:
// "5, 5" counts as one length, while "5, 6" and "5, 05" are invalid and lead to CloseDelimited.
BodyFraming framing_from_headers(const ResponseHead& head) {
  bool has_encoding = false;
  std::string encodings;
  bool has_length = false;
  bool length_valid = true;
  std::string_view first_length;
  for (const Header& header : head.headers) {
    if (header.name == "transfer-encoding") {
      // Joins repeated fields in order, as if they were one list: "gzip" followed by "chunked"
      // becomes "gzip,chunked" and gives Chunked, while "chunked, gzip" gives CloseDelimited.
      if (has_encoding) encodings += ',';
      encodings += ascii_lower(header.value);
      has_encoding = true;
    } else if (header.name == "content-length") {
      has_length = true;
      std::string_view rest = header.value;
      while (true) {
        const auto comma = rest.find(',');
        const std::string_view piece = trim(rest.substr(0, comma));
        if (!is_length_piece(piece))
          length_valid = false;
        else if (first_length.empty())
          first_length = piece;
        else if (piece != first_length)
          length_valid = false;
        // The test follows the piece check so that the last piece, or a value without a comma, is
        // checked too. An empty piece, as in "5,", makes the length invalid.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  // The last coding decides; a length beside a transfer coding is ignored.
  if (has_encoding) {
    const auto comma = encodings.rfind(',');
    const std::string_view last =
        trim(comma == std::string::npos ? std::string_view(encodings)
                                        : std::string_view(encodings).substr(comma + 1));
    return last == "chunked" ? BodyFraming::Chunked : BodyFraming::CloseDelimited;
  }
  if (has_length && length_valid) return BodyFraming::ContentLength;
  return BodyFraming::CloseDelimited;
}

BodyFraming framing_for(bool head_request, const ResponseHead& head) {
  // HTTP/2 and HTTP/3 mark the end of a body in their own framing, so the length and encoding
  // headers are not consulted for them.
  const bool multiplexed = head.version == HttpVersion::Http2 || head.version == HttpVersion::Http3;
  if (head_request) return multiplexed ? BodyFraming::Stream : BodyFraming::None;
  if (multiplexed) return BodyFraming::Stream;
  // These statuses carry no body whatever their headers say; a 304 may still announce a length.
  if (head.status == 204 || head.status == 304) return BodyFraming::None;
  return framing_from_headers(head);
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return result;
}

BodyFraming classify_framing(std::string_view method, const ResponseHead& head) {
  return framing_for(is_head_method(method), head);
}

ResponseHeadParser::ResponseHeadParser(std::string_view method, std::uint64_t max_bytes)
    : head_request_(is_head_method(method)), max_bytes_(max_bytes) {}

// Expects one complete line per call, with or without its line end. The order of the checks
// matters: once the final head is complete, trailers can no longer trip the limit.
ResponseHeadParser::Step ResponseHeadParser::take_line(std::string_view raw) {
  // Trailers and anything after the final head are neither parsed nor counted.
  if (complete_) return Step::Continue;
  if (limit_hit_) return Step::LimitReached;
  bytes_ += raw.size();
  // The count covers raw bytes, line ends included, and is not reset between interim heads. With a
  // limit of 100, byte 100 is accepted and byte 101 is not.
  if (bytes_ > max_bytes_) {
    limit_hit_ = true;
    return Step::LimitReached;
  }
  // Tested on the raw line because trim() would remove the leading blank that marks a
  // continuation. A line of blanks alone ends the head.
  if (!raw.empty() && is_blank(raw.front())) {
    const std::string_view folded = trim(raw);
    if (folded.empty()) return end_of_head();
    fold_into_last_header(folded);
    return Step::Continue;
  }
  const std::string_view line = trim(raw);
  if (line.empty()) return end_of_head();
  if (line.size() >= 5 && line.starts_with("HTTP/"))
    start_head(line);
  else if (in_head_)
    add_header(line);
  return Step::Continue;
}

void ResponseHeadParser::start_head(std::string_view line) {
  // A new status line replaces whatever an interim head collected.
  head_.framing = BodyFraming::None;
  head_.status = 0;
  head_.headers.clear();
  // Typical heads carry about ten fields; one allocation instead of a growth series.
  head_.headers.reserve(16);
  in_head_ = true;
  status_seen_ = true;
  const auto space = line.find(' ');
  // Without a space the whole line is taken as the version and the status stays 0, so the head is
  // later dropped as interim.
  head_.version = version_token(line.substr(0, space));
  if (space != std::string_view::npos) head_.status = status_code(line.substr(space + 1));
}

void ResponseHeadParser::fold_into_last_header(std::string_view continuation) {
  // A continuation with no header before it has nothing to extend and is discarded.
  if (!in_head_ || head_.headers.empty()) return;
  std::string& value = head_.headers.back().value;
  // The fold becomes a single space: "a" continued by "b" is stored as "a b".
  if (!value.empty()) value += ' ';
  value.append(continuation);
}

void ResponseHeadParser::add_header(std::string_view line) {
  // Only the first colon splits, so "Host: a:80" gives the name "host" and the value "a:80". A
  // line without a colon is skipped and the head goes on.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  head_.headers.push_back(
      Header{ascii_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
}

ResponseHeadParser::Step ResponseHeadParser::end_of_head() {
  // Interim 1xx heads are dropped; the next status line discards their headers.
  if (!in_head_ || head_.status < 200) {
    // Until another status line arrives, stray header lines are ignored. A 103 head followed by a
    // 200 head thus returns Continue at the first blank line and FinalHead at the second.
    in_head_ = false;
    return Step::Continue;
  }
  head_.framing = framing_for(head_request_, head_);
  complete_ = true;
  return Step::FinalHead;
}

}  // namespace vesk::transport
