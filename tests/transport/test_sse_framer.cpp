/*
 * Checks the event framer from several sides, so that a fault in one check is likely to show in
 * another. A table of streams with hand-written results fixes the expected behaviour; the same
 * table is then cut into chunks, where feeding a stream whole serves as the standard. Random
 * streams have no written result, so the byte-wise model supplies it, and a separate UTF-8 check
 * does so for sequences placed at chosen offsets in a long line. The lifecycle tests mostly call
 * the framer directly, because the shared runner hides the return values and callbacks they need
 * to control.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/transport/sse_reference.hpp"
#include "transport/sse_framer.hpp"

namespace vesk::transport::test {
namespace {

using namespace std::string_literals;

// The values are the line, event and total limits in that order: 1 MiB each for a line and an
// event, and in effect no limit on the stream.
constexpr SseLimits kRoomy{1 << 20, 1 << 20, UINT64_MAX};

// Text for failure messages. It leaves out feed_results, so two traces that print alike can still
// differ there.
std::string describe(const Trace& trace) {
  std::string out = "error=" + std::to_string(static_cast<int>(trace.error)) +
                    " closed=" + std::to_string(trace.closed) +
                    " fed=" + std::to_string(trace.fed) + " events:";
  for (const auto& e : trace.events) out += " [" + e.event + "|" + e.data + "|" + e.id + "]";
  return out;
}

// A stream with the events it delivers and the error it ends with. Events completed before the
// fault are still expected, so a row may have both.
struct StreamCase {
  const char* name;
  std::string stream;
  std::vector<Event> events;
  SseError error = SseError::None;
  SseLimits limits = kRoomy;
};

// Every case is also fed split at each position, at each pair of positions (short streams) and
// byte by byte; each split must give what feeding it whole gives.
const std::vector<StreamCase>& stream_cases() {
  // Built once and returned by reference, which matters because the tests hold string views into
  // these streams. The row with a NUL needs the s suffix, or its string would end there. Limit
  // rows count the line without its line end: "data: abcd" is exactly 10 bytes, while "data:
  // a\n\n" is 9 bytes of the total.
  static const std::vector<StreamCase> cases = {
      {"two data lines join with LF", "data: a\ndata: b\n\n", {{"message", "a\nb", ""}}},
      {"data alone adds an empty line", "data\ndata\n\n", {{"message", "\n", ""}}},
      {"empty data value", "data:\n\n", {{"message", "", ""}}},
      {"only one leading space is dropped", "data:  x \n\n", {{"message", " x ", ""}}},
      {"value keeps later colons", "data: a:b: c\n\n", {{"message", "a:b: c", ""}}},
      {"CRLF, LF and CR give the same events",
       "data: 1\r\n\r\ndata: 2\n\ndata: 3\r\rdata: 4\r\n\n",
       {{"message", "1", ""}, {"message", "2", ""}, {"message", "3", ""}, {"message", "4", ""}}},
      {"CR CR is two line ends", "data: x\r\r", {{"message", "x", ""}}},
      {"LF after text after CR ends its own line",
       "data: x\rdata: y\n\n",
       {{"message", "x\ny", ""}}},
      {"LF CR LF is an empty line after CR LF", "data: x\n\r\n", {{"message", "x", ""}}},
      {"event type and id", "event: ping\nid: 7\ndata: {}\n\n", {{"ping", "{}", "7"}}},
      {"event without data is not dispatched and does not leak",
       "event: lost\n\ndata: x\n\n",
       {{"message", "x", ""}}},
      {"type resets after each event",
       "event: a\ndata: 1\n\ndata: 2\n\n",
       {{"a", "1", ""}, {"message", "2", ""}}},
      {"id persists, empty id clears it, NUL id is ignored",
       "id: 1\ndata: a\n\ndata: b\n\nid\ndata: c\n\nid: 5\nid: x\0y\ndata: d\n\n"s,
       {{"message", "a", "1"}, {"message", "b", "1"}, {"message", "c", ""}, {"message", "d", "5"}}},
      {"id without data sets the id for later events",
       "id: 9\n\ndata: x\n\n",
       {{"message", "x", "9"}}},
      {"comments and unknown fields are ignored",
       ": hello\nretry: 10\nfoo: bar\nData: no\nevent : no\ndata: y\n\n",
       {{"message", "y", ""}}},
      {"colon-only line is a comment", ":\ndata: z\n\n", {{"message", "z", ""}}},
      {"field names are exact", "DATA: a\ndata : b\n\n", {}},
      {"leading BOM dropped",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {{"message", "a", ""}}},
      {"second BOM is text",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "data: a\n\n",
       {}},
      {"BOM later in the stream is text",
       "data: \xEF\xBB\xBF\n\n",
       {{"message", "\xEF\xBB\xBF", ""}}},
      {"BOM then CR LF", "\xEF\xBB\xBF\r\ndata: a\r\n\r\n", {{"message", "a", ""}}},
      {"multi-byte text",
       "data: \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\n\n",
       {{"message", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", ""}}},
      {"unterminated event is discarded at finish", "data: a\n\ndata: b\n", {{"message", "a", ""}}},
      {"unterminated line is discarded at finish", "data: a\n\ndata: b", {{"message", "a", ""}}},
      {"trailing CR ends a line but no event", "data: a\r", {}},
      {"overlong C0 80",
       "data: a\n\ndata: \xC0\x80\n\n",
       {{"message", "a", ""}},
       SseError::InvalidUtf8},
      {"overlong E0 80 80", "data: \xE0\x80\x80\n\n", {}, SseError::InvalidUtf8},
      {"overlong F0 80 80 80", "data: \xF0\x80\x80\x80\n\n", {}, SseError::InvalidUtf8},
      {"surrogate ED A0 80", "data: \xED\xA0\x80\n\n", {}, SseError::InvalidUtf8},
      {"above U+10FFFF F4 90 80 80", "data: \xF4\x90\x80\x80\n\n", {}, SseError::InvalidUtf8},
      {"lead F5", "data: \xF5\x80\x80\x80\n\n", {}, SseError::InvalidUtf8},
      {"lone continuation", "\x80", {}, SseError::InvalidUtf8},
      {"lead FF", "data: \xFF", {}, SseError::InvalidUtf8},
      {"sequence cut by ASCII",
       "data: \xE2\x82"
       "a\n\n",
       {},
       SseError::InvalidUtf8},
      {"sequence cut by LF", "data: \xC3\n\n", {}, SseError::InvalidUtf8},
      {"stream ends inside a sequence",
       "data: a\n\n\xE2\x82",
       {{"message", "a", ""}},
       SseError::InvalidUtf8},
      {"line of exactly max_line",
       "data: abcd\n\n",
       {{"message", "abcd", ""}},
       SseError::None,
       {10, 100, UINT64_MAX}},
      {"line one byte over max_line",
       "data: abcde\n\n",
       {},
       SseError::TooLarge,
       {10, 100, UINT64_MAX}},
      {"multi-byte scalar crossing max_line",
       "data: abc\xC3\xA9\n\n",
       {},
       SseError::TooLarge,
       {10, 100, UINT64_MAX}},
      {"multi-byte scalar ending at max_line",
       "data: ab\xC3\xA9\n\n",
       {{"message", "ab\xC3\xA9", ""}},
       SseError::None,
       {10, 100, UINT64_MAX}},
      {"data joined size within max_event",
       "data: ab\ndata: cd\n\n",
       {{"message", "ab\ncd", ""}},
       SseError::None,
       {100, 5, UINT64_MAX}},
      {"joining line feed counts against max_event",
       "data: ab\ndata: cde\n\n",
       {},
       SseError::TooLarge,
       {100, 5, UINT64_MAX}},
      {"event type counts against max_event",
       "event: xyz\ndata: ab\n\n",
       {{"xyz", "ab", ""}},
       SseError::None,
       {100, 5, UINT64_MAX}},
      {"event type over max_event",
       "data: ab\nevent: wxyz\n\n",
       {},
       SseError::TooLarge,
       {100, 5, UINT64_MAX}},
      {"id counts against max_event",
       "id: 123\ndata: abc\n\n",
       {},
       SseError::TooLarge,
       {100, 5, UINT64_MAX}},
      {"a dispatched event frees its size",
       "data: abcde\n\ndata: vwxyz\n\n",
       {{"message", "abcde", ""}, {"message", "vwxyz", ""}},
       SseError::None,
       {100, 5, UINT64_MAX}},
      {"stream of exactly max_total",
       "data: a\n\n",
       {{"message", "a", ""}},
       SseError::None,
       {100, 100, 9}},
      {"byte max_total + 1 fails before it is examined",
       "data: a\n\n\xFF",
       {{"message", "a", ""}},
       SseError::TooLarge,
       {100, 100, 9}},
      {"max_total reached inside a line",
       "data: abcdef\n\n",
       {},
       SseError::TooLarge,
       {100, 100, 8}},
  };
  return cases;
}

TEST(SseFramerStreams, EventsAndErrors) {
  for (const auto& c : stream_cases()) {
    SCOPED_TRACE(c.name);
    const Trace whole = run_framer({c.stream}, c.limits);
    EXPECT_EQ(whole.events, c.events) << describe(whole);
    EXPECT_EQ(whole.error, c.error);
    // Holds for every row, since the runner calls finish() even when the framer met no error.
    EXPECT_TRUE(whole.closed);
    // The plain byte-wise model agrees on every case.
    EXPECT_EQ(whole, run_reference({c.stream}, c.limits)) << describe(whole);
  }
}

TEST(SseFramerStreams, AnySplitGivesTheSameResult) {
  for (const auto& c : stream_cases()) {
    SCOPED_TRACE(c.name);
    const std::string_view s = c.stream;
    const Trace whole = run_framer({s}, c.limits);
    // The return values of feed are left out because their number depends on the number of chunks.
    // The count of fed bytes is compared, so a fault must be found at the same byte however the
    // stream is cut.
    auto same_outcome = [&](const Trace& split) {
      return split.events == whole.events && split.error == whole.error &&
             split.closed == whole.closed && split.fed == whole.fed;
    };

    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
    EXPECT_TRUE(same_outcome(run_framer(bytes, c.limits))) << "byte by byte";

    // Both ends are included, so the first or the last chunk is empty in some runs, and empty
    // feeds must change nothing.
    for (std::size_t a = 0; a <= s.size(); ++a) {
      EXPECT_TRUE(same_outcome(run_framer({s.substr(0, a), s.substr(a)}, c.limits)))
          << "split at " << a;
      // The number of pairs grows with the square of the length: a stream of 64 bytes already
      // gives 65 * 66 / 2 = 2145 runs.
      if (s.size() > 64) continue;
      for (std::size_t b = a; b <= s.size(); ++b) {
        const Trace split = run_framer({s.substr(0, a), s.substr(a, b - a), s.substr(b)}, c.limits);
        // ASSERT stops at the first bad pair; otherwise one fault could print thousands of
        // failures.
        ASSERT_TRUE(same_outcome(split)) << "split at " << a << " and " << b;
      }
    }
  }
}

// Random streams built from the pieces that matter (field names, line ends, multi-byte and
// invalid bytes, NUL, BOM), under small limits, fed in random chunks and compared with the
// byte-wise model. This is what keeps the bulk paths honest at every limit boundary.
struct RandomStreams {
  // The callers fill this by position, so the order of the fields is part of its use.
  int iterations;
  std::uint64_t max_pieces;
  std::uint64_t max_chunk;
  std::uint64_t invalid_one_in;  // chance of an ill-formed piece
  std::uint64_t max_limit;       // line and event limits drawn up to this
};

void compare_with_model(const RandomStreams& config, std::uint64_t seed) {
  static const std::vector<std::string> well_formed = {
      "data",
      "data:",
      "data: ",
      "event:",
      "event: x",
      "id:",
      "id: 1",
      ":",
      " ",
      "a",
      "bcdefgh",
      "\n",
      "\r",
      "\r\n",
      "\n\n",
      "\0"s,
      "\xEF\xBB\xBF",
      "\xC3\xA9",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",
      "0123456789abcdefghijklmnopqrstuvwxyz0123456789",
      "\"jsonrpc\":\"2.0\",\"result\":{\"content\":[]}"};
  static const std::vector<std::string> ill_formed = {
      "\xC3", "\xE2\x82", "\xF0\x9F",     "\xC0\x80",         "\xED\xA0\x80", "\xF4\x90\x80\x80",
      "\x80", "\xFF",     "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF", "\xC3\xC3"};
  // A fixed seed makes a failure repeatable with the same standard library. The order of the draws
  // matters too: adding or moving one changes every stream after it.
  std::mt19937_64 rng(seed);
  // Both ends are included. pick(4) == 0 therefore comes up once in five, and an index has to be
  // drawn with size() - 1.
  auto pick = [&](std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n)(rng);
  };

  for (int iteration = 0; iteration < config.iterations; ++iteration) {
    std::string stream;
    const auto piece_count = pick(config.max_pieces);
    for (std::uint64_t i = 0; i < piece_count; ++i) {
      // Neighbouring pieces can combine, so the choice of list does not settle the outcome: an
      // ill-formed C3 followed by 80 is a valid character. That is why the expected result comes
      // from the model and not from the pieces.
      stream += pick(config.invalid_one_in) == 0 ? ill_formed[pick(ill_formed.size() - 1)]
                                                 : well_formed[pick(well_formed.size() - 1)];
    }
    // Each limit is absent one time in four and otherwise may be as low as 0. The total is drawn
    // up to two bytes past the stream's length, so it can fall inside, exactly at or just beyond
    // the end.
    const SseLimits limits{pick(3) == 0 ? UINT64_MAX : pick(config.max_limit),
                           pick(3) == 0 ? UINT64_MAX : pick(config.max_limit),
                           pick(3) == 0 ? UINT64_MAX : pick(stream.size() + 2)};
    // One run in five has a consumer that stops early. The values 0 and 1 act alike, because the
    // test for stopping comes after an event is recorded.
    const std::size_t stop_after = pick(4) == 0 ? pick(3) : SIZE_MAX;
    // Without finish() a sequence still open at the end is no error and the framer may stay open,
    // so those states are compared as well.
    const bool finish = pick(4) != 0;

    std::vector<std::string_view> chunks;
    for (std::size_t at = 0; at < stream.size();) {
      // The length may come out as 0. That adds an empty chunk without moving on, and the loop
      // still ends because max_chunk is above 0 and a later draw will advance.
      const std::size_t len = std::min<std::size_t>(stream.size() - at, pick(config.max_chunk));
      chunks.push_back(std::string_view(stream).substr(at, len));
      at += len;
    }
    const Trace actual = run_framer(chunks, limits, stop_after, finish);
    const Trace expected = run_reference(chunks, limits, stop_after, finish);
    // Whole traces are compared here, return values included, since both sides were given the same
    // chunks.
    ASSERT_EQ(actual, expected) << "iteration " << iteration << "\nactual:   " << describe(actual)
                                << "\nexpected: " << describe(expected);
  }
}

// Many small runs: at most 40 pieces in chunks of up to 20 bytes, with one piece in five
// ill-formed and limits of up to 60 bytes, so limits and chunk edges often fall in the middle of a
// line.
TEST(SseFramerStreams, MatchesByteWiseModelOnShortRandomStreams) {
  compare_with_model({20000, 40, 20, 4, 60}, 20240611);
}

// Only one piece in 151 is ill-formed here. At the rate used for short streams, nearly every run
// would fail long before its lines grew to a useful length.
TEST(SseFramerStreams, MatchesByteWiseModelOnLongRandomStreams) {
  // Long lines and large chunks reach the block-wise scan, with its block and lane boundaries.
  compare_with_model({3000, 400, 600, 150, 4000}, 7);
}

// A plain well-formedness check, written from the table of valid byte ranges.
bool well_formed_utf8(std::string_view s) {
  // Looks ahead in the full string instead of keeping state between bytes, so it shares no logic
  // with the model. The lead ranges do not overlap, so a lead with a wrong continuation matches no
  // other branch and ends at return false.
  for (std::size_t i = 0; i < s.size();) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const auto cont = [&](std::size_t k, unsigned lo, unsigned hi) {
      // The bounds test comes first, so a sequence cut off by the end of the string counts as
      // ill-formed and nothing past the end is read.
      return i + k < s.size() && b(k) >= lo && b(k) <= hi;
    };
    if (b(0) < 0x80) {
      i += 1;
    } else if (b(0) >= 0xC2 && b(0) <= 0xDF && cont(1, 0x80, 0xBF)) {
      i += 2;
    } else if (b(0) >= 0xE0 && b(0) <= 0xEF &&
               cont(1, b(0) == 0xE0 ? 0xA0 : 0x80, b(0) == 0xED ? 0x9F : 0xBF) &&
               cont(2, 0x80, 0xBF)) {
      i += 3;
    } else if (b(0) >= 0xF0 && b(0) <= 0xF4 &&
               cont(1, b(0) == 0xF0 ? 0x90 : 0x80, b(0) == 0xF4 ? 0x8F : 0xBF) &&
               cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF)) {
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Every lead byte with every second byte (a spread of second bytes after four-byte leads) and a
// spread of later bytes, placed across the block and lane boundaries of the bulk scan inside a
// long line: valid text gives the event, anything else InvalidUtf8.
TEST(SseFramerStreams, ShortSequencesAcrossScanBoundaries) {
  std::vector<unsigned char> every;
  for (unsigned b = 0; b < 256; ++b) {
    // CR and LF are left out because they would end the line early, and the data could then no
    // longer equal the line that was fed.
    if (b != '\n' && b != '\r') every.push_back(static_cast<unsigned char>(b));
  }
  // Holds both sides of each limit that a second byte can have: 7F and 80, 8F and 90, 9F and A0,
  // BF and C0. The remaining values are leads, which start a new sequence where a continuation is
  // due.
  const std::vector<unsigned char> edges = {'a',  0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                            0xA0, 0xBF, 0xC0, 0xC3, 0xE2, 0xF0};
  const std::vector<unsigned char> plain_or_continuation = {'a', 0x80};
  // These offsets lie on or shortly before multiples of 16, so a sequence of up to four bytes
  // starts at, ends at or straddles such a boundary.
  const std::size_t positions[] = {0, 13, 14, 15, 16, 29, 30, 31, 32, 45, 61, 62, 63};
  std::size_t combination = 0;
  for (const unsigned char b0 : every) {
    const auto& seconds = b0 >= 0xF0 ? edges : every;
    const auto& thirds = b0 >= 0xE0 ? edges : plain_or_continuation;
    const auto& fourths = b0 >= 0xF0 ? edges : plain_or_continuation;
    for (const unsigned char b1 : seconds) {
      for (const unsigned char b2 : thirds) {
        for (const unsigned char b3 : fourths) {
          // Each combination is tried at one offset only, taken in turn. The list has 13 entries,
          // which share no factor with the loop lengths 2, 12 and 254, so the offsets keep
          // shifting against the byte patterns instead of pairing up with them.
          const std::size_t at = positions[combination++ % std::size(positions)];
          // The last offset used is 63 + 3 = 66, so there is always plain text after the four
          // bytes. A sequence that is too short is therefore cut by an 'x' and not by the line
          // end.
          std::string line(96, 'x');
          line[at] = static_cast<char>(b0);
          line[at + 1] = static_cast<char>(b1);
          line[at + 2] = static_cast<char>(b2);
          line[at + 3] = static_cast<char>(b3);
          SseFramer framer(kRoomy);
          std::string got;
          const SseFramer::Callback record = [&](const SseFrame& frame) {
            got = frame.data;
            return true;
          };
          // The prefix goes first so that the bulk scan starts at the line's first byte.
          framer.feed("data: ", record);
          framer.feed(line, record);
          // If the line was refused, the framer is already closed and this call does nothing; the
          // error read below is still the one from the line.
          framer.feed("\n\n", record);
          const bool valid = well_formed_utf8(line);
          // Tested by hand so that a message is built only on failure. FAIL also leaves the test
          // at once, which avoids a flood of reports from a single fault.
          if (framer.error() != (valid ? SseError::None : SseError::InvalidUtf8) ||
              (valid && got != line)) {
            // The bytes are widened to unsigned because a stream would otherwise print them as
            // characters and ignore the hex setting.
            FAIL() << std::hex << "bytes " << unsigned{b0} << " " << unsigned{b1} << " "
                   << unsigned{b2} << " " << unsigned{b3} << std::dec << " at " << at;
          }
        }
      }
    }
  }
}

TEST(SseFramerStreams, LongAsciiAndMultiByteRunsAcrossChunks) {
  // Runs longer than any bulk step, with multi-byte text at every offset, under a line limit
  // that lands inside them.
  std::string value;
  // The pattern repeats every 9 bytes, one three-byte character and six letters. As 9 shares no
  // factor with 16, the character starts at every offset within a 16-byte block. The value has 43
  // * 3 + 257 = 386 bytes.
  for (int i = 0; i < 300; ++i) value += (i % 7 == 0) ? "\xE2\x82\xAC" : "x";
  const std::string stream = "data: " + value + "\r\n\r\n";
  // The whole line has 392 bytes with its field name, so the first limit admits it and the limits
  // of 100 and 201 cut it off partway.
  for (std::uint64_t max_line : {std::uint64_t{1} << 20, std::uint64_t{100}, std::uint64_t{201}}) {
    const SseLimits limits{max_line, 1 << 20, UINT64_MAX};
    // Sizes just below, at and just above 16 shift the chunk edges against the blocks; 4096 is
    // larger than the stream and feeds it in one piece.
    for (std::size_t chunk : {1u, 3u, 15u, 16u, 17u, 64u, 4096u}) {
      std::vector<std::string_view> chunks;
      for (std::size_t at = 0; at < stream.size(); at += chunk) {
        chunks.push_back(std::string_view(stream).substr(at, chunk));
      }
      EXPECT_EQ(run_framer(chunks, limits), run_reference(chunks, limits))
          << "max_line " << max_line << " chunk " << chunk;
    }
  }
}

// --- Lifecycle and misuse --------------------------------------------------------------------

TEST(SseFramerLifecycle, ConsumerStopClosesWithoutError) {
  SseFramer framer(kRoomy);
  int calls = 0;
  const SseFramer::Callback stop = [&](const SseFrame&) {
    ++calls;
    return false;
  };
  // Two events are complete in these bytes, but the second must not be delivered once the consumer
  // has refused more. The result is false although nothing went wrong, so callers need error() to
  // tell the two apart.
  EXPECT_FALSE(framer.feed("data: a\n\ndata: b\n\n", stop));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(framer.closed());
  EXPECT_EQ(framer.error(), SseError::None);
  // A closed framer refuses the bytes without calling the consumer, and the refusal itself does
  // not count as misuse.
  EXPECT_FALSE(framer.feed("data: c\n\n", stop));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(framer.error(), SseError::None);
}

TEST(SseFramerLifecycle, FeedReturnsTrueWhileOpen) {
  SseFramer framer(kRoomy);
  const SseFramer::Callback accept = [](const SseFrame&) { return true; };
  EXPECT_TRUE(framer.feed("", accept));
  EXPECT_TRUE(framer.feed("data: a\n", accept));
  EXPECT_TRUE(framer.feed("\n", accept));
  EXPECT_FALSE(framer.closed());
  // Eight bytes from the first line and one from the line feed that completes the event; the empty
  // feed adds none.
  EXPECT_EQ(framer.fed(), 9u);
}

TEST(SseFramerLifecycle, ReentrantCallsAreMisuse) {
  {
    SseFramer framer(kRoomy);
    // Starts as true, so finding false afterwards proves that the nested call ran and was refused.
    bool inner = true;
    const SseFramer::Callback noop = [](const SseFrame&) { return true; };
    const SseFramer::Callback reenter = [&](const SseFrame&) {
      inner = framer.feed("data: x\n\n", noop);
      return true;
    };
    // The outer call fails even though its callback returned true: the misuse inside closes the
    // framer for the call in progress as well.
    EXPECT_FALSE(framer.feed("data: a\n\n", reenter));
    EXPECT_FALSE(inner);
    EXPECT_EQ(framer.error(), SseError::Misuse);
    EXPECT_TRUE(framer.closed());
  }
  {
    SseFramer framer(kRoomy);
    const SseFramer::Callback finish_inside = [&](const SseFrame&) {
      framer.finish();
      return true;
    };
    // Calling finish() from inside a callback is treated in the same way as a nested feed, and is
    // not accepted as a quiet end of the stream.
    EXPECT_FALSE(framer.feed("data: a\n\ndata: b\n\n", finish_inside));
    EXPECT_EQ(framer.error(), SseError::Misuse);
  }
}

TEST(SseFramerLifecycle, EmptyCallbackIsMisuse) {
  SseFramer framer(kRoomy);
  // The callback is checked before the input, so no byte is counted although the stream itself is
  // valid.
  EXPECT_FALSE(framer.feed("data: a\n\n", SseFramer::Callback{}));
  EXPECT_EQ(framer.error(), SseError::Misuse);
  EXPECT_TRUE(framer.closed());
  EXPECT_EQ(framer.fed(), 0u);
}

TEST(SseFramerLifecycle, ThrowingCallbackClosesAndPropagates) {
  SseFramer framer(kRoomy);
  const SseFramer::Callback boom = [](const SseFrame&) -> bool {
    throw std::runtime_error("consumer failed");
  };
  EXPECT_THROW(framer.feed("data: a\n\n", boom), std::runtime_error);
  EXPECT_TRUE(framer.closed());
  // The exception belongs to the consumer and reaches the caller as it is; the framer closes but
  // records no error of its own.
  EXPECT_EQ(framer.error(), SseError::None);
  // No longer inside feed: a later call is refused as closed, not as misuse.
  EXPECT_FALSE(framer.feed("data: b\n\n", [](const SseFrame&) { return true; }));
  EXPECT_EQ(framer.error(), SseError::None);
}

TEST(SseFramerLifecycle, FinishClosesAndKeepsFirstError) {
  const SseFramer::Callback accept = [](const SseFrame&) { return true; };
  {
    SseFramer framer(kRoomy);
    // Two bytes of a three-byte character are accepted for now, because the third could arrive in
    // the next feed. Only finish() makes them an error.
    EXPECT_TRUE(framer.feed("data: \xE2\x82", accept));
    framer.finish();
    EXPECT_EQ(framer.error(), SseError::InvalidUtf8);
    EXPECT_TRUE(framer.closed());
  }
  {
    SseFramer framer(kRoomy);
    framer.finish();
    // A second finish() has to be harmless, and must not turn a clean close into misuse.
    framer.finish();
    EXPECT_TRUE(framer.closed());
    EXPECT_EQ(framer.error(), SseError::None);
    EXPECT_FALSE(framer.feed("data: a\n\n", accept));
    EXPECT_EQ(framer.fed(), 0u);
  }
  {
    // With a line limit of 4, the fifth byte of "data:" already fails. The finish() that follows
    // must leave TooLarge in place.
    SseFramer framer({4, 100, UINT64_MAX});
    EXPECT_FALSE(framer.feed("data: a\n", accept));
    EXPECT_EQ(framer.error(), SseError::TooLarge);
    framer.finish();
    EXPECT_EQ(framer.error(), SseError::TooLarge);
  }
}

TEST(SseFramerLifecycle, LimitsNearTheTopOfTheRangeDoNotOverflow) {
  // Adding a size to a limit this large would wrap: UINT64_MAX - 1 plus the three bytes of this
  // event gives 1. A check written that way could refuse this tiny event.
  const SseLimits limits{UINT64_MAX, UINT64_MAX - 1, UINT64_MAX};
  const Trace trace = run_framer({"event: e\nid: i\ndata: d\n\n"}, limits);
  EXPECT_EQ(trace.events, (std::vector<Event>{{"e", "d", "i"}}));
  EXPECT_EQ(trace.error, SseError::None);
}

TEST(SseFramerLifecycle, DefaultLimitsAcceptALargeMessage) {
  // With its "data: " prefix the line is six bytes longer than 1 MiB, more than the roomy limits
  // above allow, so the test depends on the defaults being larger.
  const std::string payload(1 << 20, 'j');
  const Trace trace = run_framer({"data: " + payload + "\n\n"}, SseLimits{});
  ASSERT_EQ(trace.events.size(), 1u);
  EXPECT_EQ(trace.events[0].data, payload);
}

}  // namespace
}  // namespace vesk::transport::test
