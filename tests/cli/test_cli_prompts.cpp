// What orvane-mcp shows and asks on standard error while a session runs: the
// progress line, server log lines, and the questions of a server's form with
// the answers read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <string>

#include "cli/elicitation_form.hpp"
#include "cli/status_line.hpp"

namespace orvane::cli {
namespace {

using Action = mcp::ElicitationResult::Action;

const std::string kHostile =
    "\x1b]0;owned\x07\x1b[2J\rback \xc2\x9b"
    "31m \xe2\x80\xaeright";
const std::string kHostileLine = R"(\x1b]0;owned\x07\x1b[2J\x0dback \u009b31m \u202eright)";

LineReader lines_of(std::istream& in) {
  return [&in](std::string& line) { return static_cast<bool>(std::getline(in, line)); };
}

mcp::ElicitationRequest request_of(json schema) {
  mcp::ElicitationRequest request;
  request.message = "Tell me";
  request.requested_schema = std::move(schema);
  return request;
}

// Fields are asked in name order: age, agree, color, name, tags.
const json kForm = json::parse(R"({
  "type": "object",
  "properties": {
    "age": {"type": "integer", "minimum": 1, "maximum": 120},
    "agree": {"type": "boolean", "default": false},
    "color": {"type": "string", "enum": ["red", "green"]},
    "name": {"type": "string", "title": "Name"},
    "tags": {"type": "array", "maxItems": 1,
             "items": {"anyOf": [{"const": "a", "title": "A"}, {"const": "b", "title": "B"}]}}
  },
  "required": ["name"]
})");

// Fields e, i, n, s: every default breaks its own field's schema.
const json kBadDefaults = json::parse(R"({
  "type": "object",
  "properties": {
    "e": {"type": "string", "enum": ["a", "b"], "default": "zzz"},
    "i": {"type": "integer", "default": 1.5},
    "n": {"type": "integer", "maximum": 10, "default": 99},
    "s": {"type": "string", "maxLength": 3, "default": "toolong"}
  },
  "required": ["e", "n", "i", "s"]
})");

const json kChecked = json::parse(R"({
  "type": "object",
  "properties": {
    "amount": {"type": "number", "minimum": 0},
    "day": {"type": "string", "format": "date"},
    "mail": {"type": "string", "format": "email", "maxLength": 5}
  }
})");

TEST(AskForm, ReadsAnswersAndAsksAgainUntilOneFits) {
  const struct {
    const char* what;
    json schema;
    std::string input;
    Action action;
    json content;
    std::string shown;  // standard error must contain this
  } cases[] = {
      {"wrong answers are asked again",
       kForm,
       "abc\n500\n30\nmaybe\ny\nblue\ngreen\nAda\na,c\na,b\na\n",
       Action::Accept,
       {{"age", 30},
        {"agree", true},
        {"color", "green"},
        {"name", "Ada"},
        {"tags", json::array({"a"})}},
       "  must be from 1 to 120\n"},
      {"Enter takes the default and skips an optional field",
       kForm,
       "\n\n\nAda\n\n",
       Action::Accept,
       {{"agree", false}, {"name", "Ada"}},
       "  [n] > "},
      {"an empty required field declines", kForm, "\n\n\n\n", Action::Decline, json::object(),
       "Declined: 'name' is required.\n"},
      {"end of input declines", kForm, "30\n", Action::Decline, json::object(),
       "Declined: end of input.\n"},
      {"numbers, dates and formats are checked",
       kChecked,
       "inf\n-1\n2.5e1\n2026-13-01\n2026-02-03\nnobody\nnob\na@b\n",
       Action::Accept,
       {{"amount", 25.0}, {"day", "2026-02-03"}, {"mail", "a@b"}},
       "  not a valid email\n"},
      {"a default that breaks the schema is not taken: Enter asks again",
       kBadDefaults,
       "\na\n\n2\n\n10\n\nabc\n",
       Action::Accept,
       {{"e", "a"}, {"i", 2}, {"n", 10}, {"s", "abc"}},
       "  the server's default zzz does not fit (not one of the choices): give a value\n  > "
       "  the server's default zzz does not fit (not one of the choices): give a value\n  > "},
      {"a required field of an unknown kind declines",
       json{{"properties", {{"blob", {{"type", "object"}}}}}, {"required", json::array({"blob"})}},
       "", Action::Decline, json::object(), "'blob' cannot be answered here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::istringstream in(c.input);
    std::ostringstream out;
    const mcp::ElicitationResult result = ask_form(request_of(c.schema), lines_of(in), out);
    EXPECT_EQ(result.action, c.action) << out.str();
    EXPECT_EQ(result.content, c.content);
    EXPECT_NE(out.str().find(c.shown), std::string::npos) << out.str();
  }
}

// Input stopped because the command is ending cancels the question quietly.
TEST(AskForm, InputStoppedForTheEndCancelsQuietly) {
  std::istringstream in("");
  std::ostringstream out;
  const mcp::ElicitationResult result =
      ask_form(request_of(kForm), lines_of(in), out, [] { return true; });
  EXPECT_EQ(result.action, Action::Cancel);
  EXPECT_EQ(out.str().find("Declined"), std::string::npos) << out.str();
}

TEST(AskForm, ShowsTheServersTextEscaped) {
  mcp::ElicitationRequest request = request_of({
      {"properties",
       {{"pick",
         {{"type", "string"},
          {"title", "title " + kHostile},
          {"description", "about " + kHostile},
          {"oneOf", json::array({json{{"const", "v" + kHostile}, {"title", "t" + kHostile}}})},
          {"default", "d" + kHostile}}}}},
  });
  request.message = "asks " + kHostile;
  std::istringstream in("\n");
  std::ostringstream out;
  // The default is no choice: shown with the reason, and Enter asks again.
  EXPECT_EQ(ask_form(request, lines_of(in), out).action, Action::Decline);
  const std::string shown = out.str();
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\xe2\x80\xae"), std::string::npos) << shown;
  for (const char* prefix : {"asks ", "title ", "about ", "one of: v", "(t", "default d"}) {
    EXPECT_NE(shown.find(prefix + kHostileLine), std::string::npos) << prefix << "\n" << shown;
  }
}

TEST(AnswerWithDefaults, AcceptsOnlyWhenEveryRequiredFieldHasOne) {
  std::string why;
  const json defaults = json::parse(R"({"properties": {
      "n": {"type": "integer", "default": 3}, "s": {"type": "string"}}, "required": ["n"]})");
  const mcp::ElicitationResult accepted = answer_with_defaults(request_of(defaults), why);
  EXPECT_EQ(accepted.action, Action::Accept);
  EXPECT_EQ(accepted.content, json({{"n", 3}}));
  EXPECT_EQ(why, "");

  const mcp::ElicitationResult declined = answer_with_defaults(request_of(kForm), why);
  EXPECT_EQ(declined.action, Action::Decline);
  EXPECT_EQ(why, "required field 'name' has no default");
}

TEST(AnswerWithDefaults, DeclinesADefaultThatBreaksTheSchema) {
  const struct {
    const char* field;
    std::string why;
  } cases[] = {
      {"e", "the default of 'e' does not fit (not one of the choices)"},
      {"i", "the default of 'i' does not fit (not a whole number)"},
      {"n", "the default of 'n' does not fit (must be at most 10)"},
      {"s", "the default of 's' does not fit (at most 3 characters)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    json schema = {{"type", "object"}, {"properties", json::object()}};
    schema["properties"][c.field] = kBadDefaults["properties"][c.field];
    std::string why;
    const mcp::ElicitationResult result = answer_with_defaults(request_of(schema), why);
    EXPECT_EQ(result.action, Action::Decline);
    EXPECT_EQ(why, c.why);
  }
  json typed = {{"properties", {{"b", {{"type", "boolean"}, {"default", "yes"}}}}}};
  std::string why;
  EXPECT_EQ(answer_with_defaults(request_of(typed), why).action, Action::Decline);
  EXPECT_EQ(why, "the default of 'b' does not fit (not of the field's type)");
}

// GCC 12 takes the disengaged optionals of this table's rows for uninitialised reads (a false
// -Wmaybe-uninitialized once the copies are inlined).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(ProgressText, BarWithATotalSpinnerWithout) {
  const struct {
    const char* what;
    mcp::Progress progress;
    std::size_t frame;
    std::size_t width;
    std::string text;
  } cases[] = {
      {"half", {1, 2.0, "half"}, 0, 80, "[##########----------]  50%  1/2  half"},
      {"beyond the total", {7, 5.0, std::nullopt}, 0, 80, "[####################] 100%  7/5"},
      {"fractions", {0.25, 1.0, std::nullopt}, 0, 80, "[#####---------------]  25%  0.25/1"},
      {"no total", {3, std::nullopt, "working"}, 1, 80, "/ 3  working"},
      {"a zero total is unknown", {3, 0.0, std::nullopt}, 4, 80, "| 3"},
      {"message on one line, escaped",
       {1, std::nullopt, "a\nb" + kHostile},
       2,
       200,
       "- 1  a\\x0ab" + kHostileLine},
      {"cut to the width",
       {1, std::nullopt, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
       3,
       6,
       "\\ 1  \xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(progress_text(c.progress, c.frame, c.width), c.text);
  }
}
#pragma GCC diagnostic pop

TEST(LogText, LevelLoggerAndDataEscaped) {
  EXPECT_EQ(log_text({"warning", "db", "slow query"}), "server warning [db]: slow query");
  EXPECT_EQ(log_text({"info", std::nullopt, {{"rows", 2}}}), "server info: {\"rows\":2}");
  EXPECT_EQ(log_text({"x" + kHostile, "l\n", "two\nlines " + kHostile}),
            "server x" + kHostileLine + " [l\\x0a]: two\nlines " +
                R"(\x1b]0;owned\x07\x1b[2J\x0dback \u009b31m \u202eright)");
}

// Lines split across reads come back whole, a last line without its newline
// too; stop() ends a read that is waiting, from another thread.
TEST(StoppableInput, ReadsLinesAndStopsAWaitingRead) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  StoppableInput input(ends[0]);
  std::string line;
  ASSERT_EQ(::write(ends[1], "one\ntw", 6), 6);
  ASSERT_TRUE(input.read_line(line));
  EXPECT_EQ(line, "one");
  ASSERT_EQ(::write(ends[1], "o\n", 2), 2);
  ASSERT_TRUE(input.read_line(line));
  EXPECT_EQ(line, "two");
  // Nothing more comes and the pipe stays open: only stop() ends this read.
  auto waiting = std::async(std::launch::async, [&] {
    std::string never;
    return input.read_line(never);
  });
  input.stop();
  EXPECT_FALSE(waiting.get());

  StoppableInput closed(ends[0]);
  ::close(ends[1]);
  EXPECT_FALSE(closed.read_line(line));
  ::close(ends[0]);
}

// The bar is redrawn in place with carriage returns and spaces only; a line
// goes above it, and finishing erases it for good.
TEST(StatusLine, LinesGoAboveTheBarAndFinishErasesIt) {
  std::ostringstream out;
  StatusLine status(out, true, 81);
  status.progress({1, std::nullopt, "long message"});
  status.progress({2, std::nullopt, std::nullopt});
  status.line("log");
  status.pause();
  status.progress({3, std::nullopt, std::nullopt});
  status.resume();
  status.finish();
  status.progress({4, std::nullopt, std::nullopt});
  status.line("after");
  EXPECT_EQ(out.str(),
            "\r| 1  long message"
            "\r/ 2" +
                std::string(14, ' ') +  // spaces cover the longer text
                "\r" + std::string(17, ' ') + "\r" + "log\n" + "\r/ 2" +
                "\r   \r"  // paused: erased, not redrawn
                "\r- 3"    // resumed
                "\r   \r"  // finished
                "after\n");

  std::ostringstream quiet;
  StatusLine hidden(quiet, false, 80);
  hidden.progress({1, 2.0, std::nullopt});
  hidden.line("log");
  hidden.finish();
  EXPECT_EQ(quiet.str(), "log\n");
}

}  // namespace
}  // namespace orvane::cli
