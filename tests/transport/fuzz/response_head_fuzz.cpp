// libFuzzer target for the response-head parser. The first two input bytes choose the request
// method and the head byte limit; the rest is the response, handed over one line at a time as
// libcurl does. Checks the parser's byte accounting against the limit, the shape of what it
// keeps, and its framing decision against a plainly written model.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/detail/response_head_parser.hpp"

namespace {

using vesk::transport::BodyFraming;
using vesk::transport::Header;
using vesk::transport::HttpVersion;
using vesk::transport::ResponseHead;
using vesk::transport::ResponseHeadParser;

using Step = ResponseHeadParser::Step;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool is_trim_blank_front(char c) { return c == ' ' || c == '\t'; }
bool is_trim_blank_back(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view model_trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  text.remove_prefix(first);
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(0, last + 1);
}

std::string model_lower(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

// The framing rules of a final head, written out step by step.
BodyFraming model_framing(bool head_request, const ResponseHead& head) {
  const bool stream = head.version == HttpVersion::Http2 || head.version == HttpVersion::Http3;
  if (head_request) return stream ? BodyFraming::Stream : BodyFraming::None;
  if (stream) return BodyFraming::Stream;
  if (head.status == 204 || head.status == 304) return BodyFraming::None;

  const Header* last_coding = nullptr;
  std::vector<std::string_view> lengths;
  for (const Header& header : head.headers) {
    if (header.name == "transfer-encoding") last_coding = &header;
    if (header.name != "content-length") continue;
    std::string_view rest = header.value;
    for (auto comma = rest.find(','); comma != std::string_view::npos; comma = rest.find(',')) {
      lengths.push_back(model_trim(rest.substr(0, comma)));
      rest.remove_prefix(comma + 1);
    }
    lengths.push_back(model_trim(rest));
  }
  // Joining all codings with commas leaves the last header's last coding at the end.
  if (last_coding) {
    const std::string_view value = last_coding->value;
    const auto comma = value.rfind(',');
    const std::string_view last =
        model_trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
    return model_lower(last) == "chunked" ? BodyFraming::Chunked : BodyFraming::CloseDelimited;
  }
  if (lengths.empty()) return BodyFraming::CloseDelimited;
  for (std::string_view piece : lengths) {
    if (piece.empty() || piece.size() > 18 || piece != lengths.front())
      return BodyFraming::CloseDelimited;
    for (char c : piece)
      if (c < '0' || c > '9') return BodyFraming::CloseDelimited;
  }
  return BodyFraming::ContentLength;
}

// Lines as libcurl hands them over: each up to and including its line feed.
std::vector<std::string_view> split_lines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    const std::size_t length = end == std::string_view::npos ? bytes.size() : end + 1;
    lines.push_back(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  return lines;
}

struct Run {
  ResponseHead head;
  bool complete = false;
  bool limit_hit = false;
  std::uint64_t bytes = 0;
};

bool same_head(const ResponseHead& a, const ResponseHead& b) {
  if (a.status != b.status || a.version != b.version || a.framing != b.framing ||
      a.headers.size() != b.headers.size())
    return false;
  for (std::size_t i = 0; i < a.headers.size(); ++i)
    if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value)
      return false;
  return true;
}

// Names lower-cased and cut at the first colon; names and values trimmed.
void check_shape(const ResponseHead& head) {
  auto trimmed = [](std::string_view text) {
    return text.empty() || (!is_trim_blank_front(text.front()) && !is_trim_blank_back(text.back()));
  };
  for (const Header& header : head.headers) {
    check(header.name.find(':') == std::string::npos);
    check(model_lower(header.name) == header.name);
    check(trimmed(header.name) && trimmed(header.value));
  }
}

Run run(std::string_view method, std::uint64_t limit, const std::vector<std::string_view>& lines) {
  ResponseHeadParser parser(method, limit);
  std::uint64_t counted = 0;
  bool limit_seen = false;
  ResponseHead final_head;
  for (std::string_view line : lines) {
    const bool was_complete = parser.complete();
    const Step step = parser.take_line(line);
    if (!was_complete && !limit_seen) counted += line.size();
    // The limit is reached exactly when the counted bytes pass it, and stays reached.
    const bool over = !was_complete && counted > limit;
    check((step == Step::LimitReached) == over);
    limit_seen = limit_seen || over;
    check(parser.limit_hit() == limit_seen);
    check(parser.bytes() == counted);
    if (step == Step::FinalHead) {
      check(!was_complete && parser.complete());
      final_head = parser.head();
    }
    check(parser.head().status >= 0 && parser.head().status <= 999);
  }
  check_shape(parser.head());
  check(!(parser.complete() && parser.limit_hit()));
  if (parser.complete()) {
    // Lines after the final head change nothing.
    check(same_head(parser.head(), final_head));
    check(parser.head().status >= 200);
    const bool head_request = method.size() == 4 && model_lower(method) == "head";
    check(parser.head().framing == model_framing(head_request, parser.head()));
    check(parser.head().framing == vesk::transport::classify_framing(method, parser.head()));
  }
  return Run{parser.head(), parser.complete(), parser.limit_hit(), parser.bytes()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  static constexpr std::string_view methods[] = {"GET", "HEAD", "head", "POST"};
  const std::string_view method = methods[bytes[0] & 3];
  // 0 leaves the head unbounded; other values give limits that the input can reach.
  const std::uint64_t limit = bytes[1] == 0 ? UINT64_MAX : (bytes[1] - 1) * 8u;
  const std::string_view response(reinterpret_cast<const char*>(bytes + 2), size - 2);
  const auto lines = split_lines(response);

  const Run limited = run(method, limit, lines);
  const Run open = run(method, UINT64_MAX, lines);
  // A limit that was never reached changes nothing; a final head that fits its exact size is
  // parsed the same within that limit and fails one byte below it.
  if (!limited.limit_hit) {
    check(limited.complete == open.complete && same_head(limited.head, open.head));
  }
  if (open.complete) {
    const Run exact = run(method, open.bytes, lines);
    check(exact.complete && same_head(exact.head, open.head));
    const Run short_by_one = run(method, open.bytes - 1, lines);
    check(!short_by_one.complete && short_by_one.limit_hit);
  }
  return 0;
}
