// The response-head parser on its own: heads given as bytes, split into lines the way libcurl
// hands them over.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "transport/detail/response_head_parser.hpp"

namespace vesk::transport {
namespace {

// No input here can exceed this, so tests that use it see no limit effects.
constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();

// Tallies what the parser answered while a run of lines went through it, so a test can check how
// often a head was reported as final and not just the end state.
struct Fed {
  int final_heads = 0;  // FinalHead steps seen
  bool limit_reached = false;
};

// Feeds `bytes` one line at a time (each up to and including its line feed; the rest as a last,
// unterminated line).
Fed feed(ResponseHeadParser& parser, std::string_view bytes) {
  // The loop does not stop at a final head or at the limit. The remaining lines still go in, which
  // lets tests show that they have no further effect.
  Fed fed;
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    // The line feed belongs to the line: "HTTP/1.1 200\r\n\r\n" becomes one line of 14 bytes and
    // one of 2. The length is at least 1 for non-empty input, so the loop ends.
    const std::size_t length = end == std::string_view::npos ? bytes.size() : end + 1;
    switch (parser.take_line(bytes.substr(0, length))) {
      case ResponseHeadParser::Step::FinalHead:
        ++fed.final_heads;
        break;
      case ResponseHeadParser::Step::LimitReached:
        fed.limit_reached = true;
        break;
      case ResponseHeadParser::Step::Continue:
        break;
    }
    bytes.remove_prefix(length);
  }
  return fed;
}

// One response head and what the parser should report once all its lines are in. The status,
// version and framing are checked even when the head is not complete; in those rows the framing is
// None, although a length may already have been read.
struct HeadCase {
  const char* name;
  const char* method;
  std::string bytes;
  bool complete;
  int status;
  HttpVersion version;
  BodyFraming framing;
};

// The rows fix an order of precedence for framing. The version comes first: a 204 gives Stream on
// HTTP/3 but None on HTTP/1.1. Next come the cases without a body, then Transfer-Encoding, then a
// usable Content-Length, and CloseDelimited is what remains. A bad length is therefore not an
// error; it only loses its say.
TEST(ResponseHeadParser, StatusLineVersionAndFraming) {
  using enum BodyFraming;
  // Unknown covers both a version token that matches none of the others and a head without any
  // status line. An unknown version does not block the rest: the HTTP/1.2 row still reads 200 and
  // frames by its length.
  const HttpVersion v10 = HttpVersion::Http1_0, v11 = HttpVersion::Http1_1, v2 = HttpVersion::Http2,
                    v3 = HttpVersion::Http3, unknown = HttpVersion::Unknown;
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // The digit rules are worth tracing. "2004" yields 200 because reading stops after three digits,
  // while "2x0" yields 2 because it stops at the fault. A length may have at most 18 digits:
  // 999999999999999999 counts, but 1000000000000000005 has 19 and is ignored, though it would fit
  // in 64 bits.
  const std::vector<HeadCase> cases = {
      // Status lines.
      {"plain", "GET", ok + "Content-Length: 5\r\n\r\n", true, 200, v11, ContentLength},
      {"no reason phrase", "GET", "HTTP/1.1 200\r\n\r\n", true, 200, v11, CloseDelimited},
      {"blanks before the code", "GET", "HTTP/1.1 \t 201 Created\r\n\r\n", true, 201, v11,
       CloseDelimited},
      {"four-digit code reads three", "GET", "HTTP/1.1 2004 X\r\n\r\n", true, 200, v11,
       CloseDelimited},
      {"unknown version", "GET", "HTTP/1.2 200 OK\r\nContent-Length: 1\r\n\r\n", true, 200, unknown,
       ContentLength},
      {"version token is exact", "GET", "HTTP/2.0 200 OK\r\n\r\n", true, 200, unknown,
       CloseDelimited},
      // A malformed code keeps the digits before the fault, which makes it no final head.
      {"malformed code", "GET", "HTTP/1.1 2x0 OK\r\n\r\n", false, 2, v11, None},
      {"no code at all", "GET", "HTTP/1.1\r\n\r\n", false, 0, v11, None},
      {"bare prefix is a status line", "GET", "HTTP/\r\n\r\n", false, 0, unknown, None},
      {"too short for a status line", "GET", "HTTP\r\n\r\n", false, 0, unknown, None},
      {"line feeds alone", "GET", "HTTP/1.1 200 OK\nContent-Length: 2\n\n", true, 200, v11,
       ContentLength},
      {"headers before a status line are ignored", "GET", "Content-Length: 2\r\n\r\n" + ok + "\r\n",
       true, 200, v11, CloseDelimited},
      {"unterminated head", "GET", ok + "Content-Length: 5\r\n", false, 200, v11, None},
      // Interim heads.
      {"interim then final", "GET",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok +
           "Content-Length: 0\r\n\r\n",
       true, 200, v11, ContentLength},
      {"only interim heads", "GET", "HTTP/1.1 100 Continue\r\n\r\n", false, 100, v11, None},
      // No body, whatever the headers say.
      {"head over http/1.1", "HEAD", ok + "Content-Length: 5\r\n\r\n", true, 200, v11, None},
      {"head in lower case", "head", ok + "Transfer-Encoding: chunked\r\n\r\n", true, 200, v11,
       None},
      {"a longer method is not head", "HEADX", ok + "Content-Length: 5\r\n\r\n", true, 200, v11,
       ContentLength},
      {"no content", "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", true, 204, v11,
       None},
      {"not modified", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", true, 304,
       v11, None},
      // The stream's end ends the body on HTTP/2 and HTTP/3, HEAD included.
      {"http/2", "GET", "HTTP/2 200\r\ncontent-length: 5\r\n\r\n", true, 200, v2, Stream},
      {"http/3 no content", "GET", "HTTP/3 204\r\n\r\n", true, 204, v3, Stream},
      {"head over http/2", "HEAD", "HTTP/2 200\r\n\r\n", true, 200, v2, Stream},
      // Content-Length.
      {"repeated equal lengths", "GET", ok + "Content-Length: 5, 5\r\n\r\n", true, 200, v11,
       ContentLength},
      {"two equal length headers", "GET", ok + "Content-Length: 5\r\ncontent-length:5\r\n\r\n",
       true, 200, v11, ContentLength},
      {"unequal lengths", "GET", ok + "Content-Length: 5, 6\r\n\r\n", true, 200, v11,
       CloseDelimited},
      {"unequal length headers", "GET", ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", true,
       200, v11, CloseDelimited},
      {"empty piece", "GET", ok + "Content-Length: 5,\r\n\r\n", true, 200, v11, CloseDelimited},
      {"empty value", "GET", ok + "Content-Length:\r\n\r\n", true, 200, v11, CloseDelimited},
      {"plus sign", "GET", ok + "Content-Length: +5\r\n\r\n", true, 200, v11, CloseDelimited},
      {"minus sign", "GET", ok + "Content-Length: -5\r\n\r\n", true, 200, v11, CloseDelimited},
      {"inner blank", "GET", ok + "Content-Length: 5 5\r\n\r\n", true, 200, v11, CloseDelimited},
      {"eighteen digits", "GET", ok + "Content-Length: 999999999999999999\r\n\r\n", true, 200, v11,
       ContentLength},
      {"nineteen digits", "GET", ok + "Content-Length: 1000000000000000005\r\n\r\n", true, 200, v11,
       CloseDelimited},
      {"leading zeros are digits", "GET", ok + "Content-Length: 005\r\n\r\n", true, 200, v11,
       ContentLength},
      {"http/1.0 without length", "GET", "HTTP/1.0 200 OK\r\n\r\n", true, 200, v10, CloseDelimited},
      // Transfer-Encoding: the last coding decides, and a length beside it is ignored.
      {"chunked", "GET", ok + "Transfer-Encoding: chunked\r\n\r\n", true, 200, v11, Chunked},
      {"chunked in capitals", "GET", ok + "TRANSFER-ENCODING: Chunked\r\n\r\n", true, 200, v11,
       Chunked},
      {"chunked last", "GET", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", true, 200, v11,
       Chunked},
      {"chunked not last", "GET", ok + "Transfer-Encoding: chunked, gzip\r\n\r\n", true, 200, v11,
       CloseDelimited},
      {"codings over two headers", "GET",
       ok + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", true, 200, v11,
       Chunked},
      {"chunked then another header", "GET",
       ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", true, 200, v11,
       CloseDelimited},
      {"chunked with a length", "GET",
       ok + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", true, 200, v11, Chunked},
      {"unknown coding with a length", "GET",
       ok + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\n", true, 200, v11,
       CloseDelimited},
      {"empty coding", "GET", ok + "Transfer-Encoding:\r\n\r\n", true, 200, v11, CloseDelimited},
      {"chunked with a parameter", "GET", ok + "Transfer-Encoding: chunked;x=1\r\n\r\n", true, 200,
       v11, CloseDelimited},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new parser, as a completed one ignores further lines. The request method
    // has to be passed in because nothing in the response says that it answers a HEAD.
    ResponseHeadParser parser(c.method, no_limit);
    const Fed fed = feed(parser, c.bytes);
    EXPECT_EQ(parser.complete(), c.complete);
    // FinalHead must be reported exactly once for a complete head. The "interim then final" row
    // contains three blank lines, and only the last of them may count.
    EXPECT_EQ(fed.final_heads, c.complete ? 1 : 0);
    EXPECT_FALSE(fed.limit_reached);
    // Without a final head the last status read stays visible: 100 after an interim head alone, 2
    // after the malformed code.
    EXPECT_EQ(parser.head().status, c.status);
    EXPECT_EQ(parser.head().version, c.version);
    EXPECT_EQ(parser.head().framing, c.framing);
    // Classifying the finished head again, from the same method, must give the framing the parser
    // stored. Incomplete heads are left out, since their stored framing is None.
    if (c.complete) {
      EXPECT_EQ(classify_framing(c.method, parser.head()), c.framing);
    }
  }
}

// Header lines and the headers expected from them, in order of arrival, since the comparison goes
// index by index.
struct HeadersCase {
  const char* name;
  std::string lines;  // after the status line, up to the blank line
  std::vector<Header> headers;
};

// Covers how a raw line becomes a name and a value. Only the line end and the surrounding spaces
// and tabs are removed; other bytes, including NUL and an inner CR, must come through unchanged.
// Folded lines are trimmed and joined with one space, except that nothing is put before the first
// text of an empty value, so "X-Empty:" folded with "more" gives "more".
TEST(ResponseHeadParser, HeaderLinesFoldingAndBadBytes) {
  // Two spellings matter when rows are added. A string holding a NUL needs an explicit length, or
  // it would end at the NUL. A hex escape followed by a letter such as B needs a split literal, or
  // the letter would be read as another hex digit.
  const std::vector<HeadersCase> cases = {
      {"names lower-cased, values trimmed",
       "X-Mixed-Case:  \t value \t \r\nX-Empty:\r\n",
       {{"x-mixed-case", "value"}, {"x-empty", ""}}},
      {"blanks around the name", "X-A \t: 1\r\n", {{"x-a", "1"}}},
      {"first colon splits", "X-Url: http://a:1/\r\n", {{"x-url", "http://a:1/"}}},
      {"empty name is kept", ": v\r\n", {{"", "v"}}},
      {"line without a colon is ignored", "no colon here\r\nX-A: 1\r\n", {{"x-a", "1"}}},
      {"folded line joins with one space",
       "X-Fold: first\r\n \t second  \r\n\tthird\r\n",
       {{"x-fold", "first second third"}}},
      {"folded onto an empty value", "X-Empty:\r\n  more\r\n", {{"x-empty", "more"}}},
      {"only ASCII letters are lowered",
       "X-\xC3\x84"
       "Bc: \xC3\x84\r\n",
       {{"x-\xC3\x84"
         "bc",
         "\xC3\x84"}}},
      {"bad bytes are carried, not interpreted",
       "X-Bin: " + std::string("a\0b\x01\xFF", 5) + "\r\n",
       {{"x-bin", std::string("a\0b\x01\xFF", 5)}}},
      {"a carriage return inside a line stays", "X-Cr: a\rb\r\n", {{"x-cr", "a\rb"}}},
  };
  for (const HeadersCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHeadParser parser("GET", no_limit);
    // Every row has to end its own lines with CR LF, because only the status line and the closing
    // blank line are added here.
    feed(parser, "HTTP/1.1 200 OK\r\n" + c.lines + "\r\n");
    ASSERT_TRUE(parser.complete());
    const auto& got = parser.head().headers;
    // Must be an ASSERT: the loop below indexes the expected headers by the number received.
    ASSERT_EQ(got.size(), c.headers.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.headers[i].name);
      EXPECT_EQ(got[i].value, c.headers[i].value);
    }
  }
}

// Checks that a folded line joins only a header of its own head. " folded" follows a status line
// directly, so it has nothing to continue; " early fold" comes after an interim head whose last
// header was X-Interim, and must not be attached to that one either. Of all these lines only
// X-Final survives.
TEST(ResponseHeadParser, InterimHeadsAndFoldsBeforeAHeaderLeaveNoTrace) {
  ResponseHeadParser parser("GET", no_limit);
  // A fold with no header to continue, then an interim head with its own headers.
  feed(parser,
       "HTTP/1.1 100 Continue\r\n folded\r\nX-Interim: yes\r\n\r\n"
       "HTTP/1.1 200 OK\r\n early fold\r\nX-Final: 1\r\n\r\n");
  ASSERT_TRUE(parser.complete());
  ASSERT_EQ(parser.head().headers.size(), 1u);
  EXPECT_EQ(parser.head().headers[0].name, "x-final");
  EXPECT_EQ(parser.head().headers[0].value, "1");
  // The flag stays set after the head has ended.
  EXPECT_TRUE(parser.status_seen());
}

// A line of blanks alone starts like a folded line but has no text, and it is taken as the end of
// the head. X-After is therefore never stored, and the real blank line behind it does not report a
// second final head.
TEST(ResponseHeadParser, BlankContinuationEndsTheHead) {
  ResponseHeadParser parser("GET", no_limit);
  const Fed fed = feed(parser, "HTTP/1.1 200 OK\r\nX-A: 1\r\n \t \r\nX-After: 2\r\n\r\n");
  EXPECT_EQ(fed.final_heads, 1);
  ASSERT_EQ(parser.head().headers.size(), 1u);
  EXPECT_EQ(parser.head().headers[0].name, "x-a");
}

TEST(ResponseHeadParser, LinesAfterTheFinalHeadAreNeitherParsedNorCounted) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
  // The limit equals the size of the head, 38 bytes, so counting even one byte of the later lines
  // would trip it. That makes the limit check below a test of the counting as well.
  ResponseHeadParser parser("GET", head.size());
  EXPECT_EQ(feed(parser, head).final_heads, 1);
  // These lines would form a complete final head on their own, so a parser that started afresh
  // would report one and change the status to 500.
  const Fed after = feed(parser, "HTTP/1.1 500 Oops\r\nX-Trailer: 1\r\n\r\n");
  EXPECT_EQ(after.final_heads, 0);
  EXPECT_FALSE(after.limit_reached);
  EXPECT_EQ(parser.bytes(), head.size());
  EXPECT_EQ(parser.head().status, 200);
  EXPECT_EQ(parser.head().headers.size(), 1u);
}

TEST(ResponseHeadParser, ByteLimitCountsEveryHeadLine) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string final_head = "HTTP/1.1 200 OK\r\nX-Pad: 0123456789\r\n\r\n";
  // The interim head has 25 bytes and the final one 38, which gives 63. Line ends and blank lines
  // are included.
  const std::uint64_t exact = interim.size() + final_head.size();
  struct LimitCase {
    std::uint64_t limit;
    bool complete;
  };
  // The limit is inclusive. With 63 the head completes; with 62 the count is 61 before the last
  // blank line, whose two bytes take it over. With 25 the interim head fits and the final status
  // line does not; with 0 the first line already fails.
  for (const LimitCase c : {LimitCase{exact, true}, LimitCase{exact - 1, false},
                            LimitCase{interim.size(), false}, LimitCase{0, false}}) {
    SCOPED_TRACE(c.limit);
    ResponseHeadParser parser("GET", c.limit);
    const Fed fed = feed(parser, interim + final_head);
    EXPECT_EQ(parser.complete(), c.complete);
    // The limit shows in two places, the step returned for a line and limit_hit() afterwards, and
    // both must agree.
    EXPECT_EQ(fed.limit_reached, !c.complete);
    EXPECT_EQ(parser.limit_hit(), !c.complete);
  }
  // Once reached, the limit holds for every later line, even a blank one.
  ResponseHeadParser parser("GET", 4);
  EXPECT_EQ(parser.take_line("HTTP/1.1 200 OK\r\n"), ResponseHeadParser::Step::LimitReached);
  EXPECT_EQ(parser.take_line("\r\n"), ResponseHeadParser::Step::LimitReached);
  EXPECT_FALSE(parser.complete());
}

// The three queries together tell apart a head that never began, one that was cut off and one that
// is finished. A head is open from its status line until the blank line that ends it.
TEST(ResponseHeadParser, OpenHeadStateForTheCompletionMapping) {
  ResponseHeadParser parser("GET", no_limit);
  EXPECT_FALSE(parser.status_seen());
  EXPECT_FALSE(parser.in_head());
  // Ends after a whole header line but without the blank line, as if the input stopped there.
  feed(parser, "HTTP/1.1 200 OK\r\nX-A: 1\r\n");
  EXPECT_TRUE(parser.status_seen());
  EXPECT_TRUE(parser.in_head());
  EXPECT_FALSE(parser.complete());
  // The blank line arrives in a separate call, so the parser has to keep the open head between
  // calls.
  feed(parser, "\r\n");
  EXPECT_TRUE(parser.complete());
}

}  // namespace
}  // namespace vesk::transport
