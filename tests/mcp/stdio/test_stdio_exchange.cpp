// Framing, response matching, bounds and failure mapping of exchanges with a
// real child.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "mcp/session/json_limits.hpp"
#include "mcp/session/protocol_session.hpp"
#include "tests/mcp/stdio/stdio_test_support.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

// The first argument picks one of two ways to start the child: true passes a whole
// StdioClientConfig, false passes just the argv. The tests rely on the difference, since a failed
// request ends a configured session while a plain one mostly carries on. A tune function has no
// effect on the plain path, so passing one there is reported as a test failure instead of being
// silently ignored.
std::shared_ptr<StdioTransport> launch(bool configured, std::vector<std::string> options = {},
                                       const std::function<void(StdioClientConfig&)>& tune = {}) {
  StdioClientConfig config = server_config(std::move(options));
  if (tune) tune(config);
  if (configured) return spawn_session(std::move(config));
  EXPECT_FALSE(tune) << "the plain launch takes only argv";
  return spawn_session(config.argv);
}

// Probes with a real echo request, so on an open session it costs one round trip and leaves the
// session usable. Any transport error other than Closed with this exact text also yields false;
// false therefore means "not shut down", not "healthy".
bool is_closed(StdioTransport& session) {
  try {
    call(session, request(999, "echo"));
    return false;
  } catch (const MCPTransportError& e) {
    return e.failure() == MCPFailure::Closed &&
           std::string(e.what()) == "MCP client has been shut down";
  }
}

TEST(StdioExchange, RequestAndNotificationRoundTrip) {
  auto session = launch(true);
  // The text holds a line feed, which is also the frame delimiter. It has to travel escaped inside
  // the JSON string, or the one request would reach the child as two broken lines.
  const json response = call(*session, request(1, "echo", {{"text", "h\u00e9llo\nworld"}}));
  EXPECT_EQ(response,
            json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"text", "h\u00e9llo\nworld"}}}}));
  notify(*session, "notifications/initialized");
  // The child replies with the notification methods it has seen so far, so this also shows that
  // the notification was written ahead of request 2.
  EXPECT_EQ(call(*session, request(2, "notifications"))["result"],
            json({"notifications/initialized"}));
}

TEST(StdioExchange, NotificationBeforeAnyRequestIsWritten) {
  auto session = launch(false);
  // This is the first write of the session; no earlier request has started anything on the
  // notification's behalf.
  notify(*session, "notifications/early");
  EXPECT_EQ(call(*session, request(1, "notifications"))["result"], json({"notifications/early"}));
}

// Framing the reader must tolerate: each server option still yields the
// right response for every request.
TEST(StdioExchange, FramingVariantsDeliverTheMatchingResponse) {
  for (const char* option : {"--crlf", "--interleave"}) {
    auto session = launch(true, {option});
    // Several requests in a row, because a line ending or an extra line left over from one reply
    // would show up while reading the next.
    for (int id = 1; id <= 3; ++id) {
      const json response = call(*session, request(id, "echo", {{"n", id}}), Clock::now() + 5s);
      EXPECT_EQ(response["id"], id) << option;
      EXPECT_EQ(response["result"], json({{"n", id}})) << option;
    }
    EXPECT_FALSE(is_closed(*session)) << option;
  }
}

// Runs `count` exchanges concurrently from one caller context.
std::vector<json> exchange_concurrently(StdioTransport& session, int count, int first_id = 1) {
  asio::io_context context;
  std::vector<std::future<json>> futures;
  for (int i = 0; i < count; ++i) {
    // co_spawn from outside the context merely queues the coroutine. All the exchanges are
    // therefore lined up before the first one runs, and they overlap on a single thread.
    futures.push_back(
        asio::co_spawn(context,
                       session.exchange(request(first_id + i, "echo", {{"n", first_id + i}}),
                                        Clock::now() + 10s, nullptr),
                       asio::use_future));
  }
  // Returns when all the exchanges have finished. It must come before the get() calls, which would
  // otherwise block forever on futures that no thread is working on.
  context.run();
  std::vector<json> results;
  // Results follow the order of the requests, not of the replies, so results[i] belongs to id
  // first_id + i. A failed exchange rethrows its exception here.
  for (auto& f : futures) results.push_back(f.get());
  return results;
}

TEST(StdioExchange, ResponsesInReverseOrderAreMatchedById) {
  auto session = launch(true, {"--reverse-pairs"});
  // Both requests must be outstanding together for their replies to be swapped; two calls made one
  // after the other could not show this.
  const auto responses = exchange_concurrently(*session, 2);
  EXPECT_EQ(responses[0]["result"], json({{"n", 1}}));
  EXPECT_EQ(responses[1]["result"], json({{"n", 2}}));
}

TEST(StdioExchange, ManyConcurrentCallersFromSeveralThreads) {
  auto session = launch(true);
  std::vector<std::thread> threads;
  std::atomic<int> matched{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        // Gives each batch its own block of 64 ids, as all three threads share one session. Thread
        // 0, round 0 uses 1 to 64; thread 2, round 4 uses 1 + 14 * 64 = 897 to 960.
        const int first = 1 + (t * 5 + round) * 64;
        const auto responses = exchange_concurrently(*session, 64, first);
        for (int i = 0; i < 64; ++i) {
          // A wrong or swapped result is simply not counted, so the total checked after the joins
          // falls short of 960.
          if (responses[i]["result"] == json({{"n", first + i}})) ++matched;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(matched.load(), 3 * 5 * 64);
}

struct BadReply {
  const char* name;
  std::vector<std::string> options;
  MCPFailure failure;
  // Compared with the start of the message only, because the JSON cases go on with the parser's
  // own text.
  const char* message_prefix;
  bool next_request_works;  // in the plain launch
};

// A faulty line fails the waiting request; the configured launch then shuts
// down, the plain launch serves the next request with a fresh reader.
TEST(StdioExchange, FaultyRepliesFailTheRequest) {
  const std::vector<BadReply> cases = {
      {"not JSON", {"--raw-reply=hello"}, MCPFailure::Protocol, "MCP stdio response JSON: ", true},
      {"JSON array",
       {"--raw-reply=[1,2]"},
       MCPFailure::Protocol,
       "MCP stdio frame must be a JSON object",
       true},
      {"nested too deep",
       {"--deep-reply=100000"},
       MCPFailure::Protocol,
       "MCP stdio response JSON: ",
       true},
      {"child exits",
       {"--exit-on-request"},
       MCPFailure::Io,
       "MCP stdio server exited with status 0 before answering",
       false},
  };
  for (bool configured : {true, false}) {
    for (const auto& c : cases) {
      // A new session for each case, since the failure under test ends the configured one and the
      // exiting child ends the other.
      auto session = launch(configured, c.options);
      const auto error = transport_error([&] { call(*session, request(1, "echo")); });
      EXPECT_EQ(error.failure(), c.failure) << c.name << ": " << error.what();
      // rfind with position 0 can match only at the very start, so a result of 0 means "begins
      // with this prefix".
      EXPECT_EQ(std::string(error.what()).rfind(c.message_prefix, 0), 0u)
          << c.name << ": " << error.what();
      if (configured) {
        EXPECT_TRUE(is_closed(*session)) << c.name;
        EXPECT_EQ(session->process_id(), -1) << c.name;
      } else if (c.next_request_works) {
        // The child must still be running for this, which is why the case where it exits is
        // excluded.
        EXPECT_EQ(call(*session, request(2, "echo", {{"again", 1}}))["result"],
                  json({{"again", 1}}))
            << c.name;
      }
    }
  }
}

TEST(StdioExchange, ErrorCodeBeyondIntIsAMalformedError) {
  // 4294934528 would be -32768 if cut to 32 bits.
  auto session = std::make_shared<mcp::detail::ProtocolSession>(spawn_session(server_argv(
      {R"(--raw-reply={"jsonrpc":"2.0","id":1,"error":{"code":4294934528,"message":"m"}})"})));
  // The fixed reply carries id 1, so it is matched only because this is the session's first call.
  // The error object is checked by ProtocolSession, hence the wrapper around the transport here.
  const auto error = transport_error([&] { session->rpc_call("echo", json::object()); });
  EXPECT_EQ(error.failure(), MCPFailure::Protocol);
  EXPECT_STREQ(error.what(), "MCP JSON-RPC error must contain integer code and string message");
}

TEST(StdioExchange, DeepNestingMessageNamesTheLimit) {
  auto session = launch(false, {"--deep-reply=100000"});
  const auto error = transport_error([&] { call(*session, request(1, "echo")); });
  // Searched for anywhere in the message, because the parser's text comes after the transport's
  // own prefix.
  EXPECT_NE(std::string(error.what()).find("nesting depth limit of 512 levels exceeded"),
            std::string::npos)
      << error.what();
}

TEST(StdioExchange, NestingUpToTheLimitIsAccepted) {
  // The result array sits one level below the envelope object.
  auto session = launch(true, {"--deep-reply=511"});
  // 511 array levels plus the envelope make 512, exactly the limit; one more level would be
  // refused.
  const json response = call(*session, request(1, "echo"));
  EXPECT_TRUE(response["result"].is_array());
}

TEST(StdioExchange, FrameLimitCountsTheLineFeedAndCarriageReturn) {
  struct Case {
    std::size_t length;  // bytes before the line ending
    bool crlf;
    bool fits;
  };
  // With a limit of 64, 63 bytes + LF and 62 bytes + CR LF both come to 64 and fit, while 64 + LF
  // and 63 + CR LF come to 65 and fail. A reader that stripped the carriage return before counting
  // would wrongly accept the last case.
  for (const Case& c : {Case{63, false, true}, Case{64, false, false}, Case{62, true, true},
                        Case{63, true, false}}) {
    std::vector<std::string> options = {"--long-reply=" + std::to_string(c.length)};
    if (c.crlf) options.push_back("--crlf");
    auto session = launch(true, options, [](auto& config) { config.max_frame_bytes = 64; });
    const std::string label = std::to_string(c.length) + (c.crlf ? " + CR LF" : " + LF");
    if (c.fits) {
      EXPECT_EQ(call(*session, request(1, "echo"))["id"], 1) << label;
    } else {
      EXPECT_STREQ(transport_error([&] { call(*session, request(1, "echo")); }).what(),
                   "MCP stdio frame exceeds configured limit")
          << label;
    }
  }
}

TEST(StdioExchange, DefaultFrameLimitBoundary) {
  // 16,777,216 bytes. No tuning is passed to launch, so the test pins the default: limit - 1 bytes
  // plus the line feed just fit, and limit bytes plus the line feed are one too many.
  constexpr std::size_t limit = 16 * 1024 * 1024;
  auto accepted = launch(true, {"--long-reply=" + std::to_string(limit - 1)});
  EXPECT_EQ(call(*accepted, request(1, "echo"))["id"], 1);
  auto rejected = launch(true, {"--long-reply=" + std::to_string(limit)});
  EXPECT_STREQ(transport_error([&] { call(*rejected, request(1, "echo")); }).what(),
               "MCP stdio frame exceeds configured limit");
}

TEST(StdioExchange, RestOfAnOverlongLineIsReadAsTheNextLine) {
  // Plain launch, default limit: the first 16 MiB of the line are dropped,
  // the rest stays in the pipe and reaches the next reader as a line.
  auto session = launch(false, {"--long-reply=" + std::to_string(17'000'000)});
  EXPECT_STREQ(transport_error([&] { call(*session, request(1, "echo")); }).what(),
               "MCP stdio frame exceeds configured limit");
  // About 222,784 bytes (17,000,000 - 16,777,216) are left over and are not JSON, so request 2
  // fails on them. That remainder ends with the line's own line feed, which puts request 3 back on
  // a frame boundary.
  const auto second = transport_error([&] { call(*session, request(2, "echo")); });
  EXPECT_EQ(std::string(second.what()).rfind("MCP stdio response JSON: ", 0), 0u) << second.what();
  EXPECT_EQ(call(*session, request(3, "echo", {{"n", 3}}))["result"], json({{"n", 3}}));
}

TEST(StdioExchange, UnmatchedIdsAreIgnoredUntilTheDeadline) {
  // The reply to request 1 carries the string id "1".
  auto session = launch(false, {R"(--raw-reply={"jsonrpc":"2.0","id":"1","result":1})"});
  // Taken before the deadline is computed, so a call that really waits for its deadline cannot
  // measure less than 200 ms.
  const auto started = Clock::now();
  const auto error =
      transport_error([&] { call(*session, request(1, "echo"), Clock::now() + 200ms); });
  EXPECT_EQ(error.failure(), MCPFailure::Timeout);
  EXPECT_STREQ(error.what(), "MCP RPC deadline elapsed");
  // Shows that the mismatched reply neither answered the call nor failed it early: the number 1
  // and the string "1" are different ids.
  EXPECT_GE(Clock::now() - started, 200ms);
  EXPECT_EQ(call(*session, request(2, "echo", {{"still", "usable"}}))["result"]["still"], "usable");
}

TEST(StdioExchange, BoundsEndTheRequest) {
  struct Case {
    const char* name;
    std::function<void(StdioClientConfig&)> tune;
    Clock::duration caller_deadline;  // from now; zero or less means already expired
    bool cancel_before, cancel_during;
    MCPFailure failure;
    const char* message;
  };
  // Marks a case without a caller deadline. It is compared by equality below and replaced with
  // time_point::max(), not added to the current time.
  const auto none = Clock::duration::max() / 2;
  const std::vector<Case> cases = {
      {"caller deadline", {}, 150ms, false, false, MCPFailure::Timeout, "MCP RPC deadline elapsed"},
      {"request timeout", [](auto& c) { c.request_timeout = 150ms; }, none, false, false,
       MCPFailure::Timeout, "MCP RPC deadline elapsed"},
      {"expired deadline", {}, -1ms, false, false, MCPFailure::Timeout, "MCP RPC deadline elapsed"},
      {"cancelled before", {}, none, true, false, MCPFailure::Cancelled, "MCP RPC cancelled"},
      {"cancelled while waiting",
       {},
       none,
       false,
       true,
       MCPFailure::Cancelled,
       "MCP RPC cancelled"},
  };
  for (bool configured : {true, false}) {
    for (const auto& c : cases) {
      StdioClientConfig config = server_config();
      if (c.tune) {
        if (!configured) continue;  // the plain launch has fixed settings
        c.tune(config);
      }
      auto session = configured ? spawn_session(config) : spawn_session(config.argv);
      auto token = std::make_shared<graph::CancelToken>();
      if (c.cancel_before) token->cancel();
      // Started for every case and returning at once when there is nothing to cancel, so the join
      // below needs no condition. The 100 ms delay lets the request get as far as waiting for its
      // reply.
      std::thread canceller([&] {
        if (!c.cancel_during) return;
        std::this_thread::sleep_for(100ms);
        token->cancel();
      });
      const auto deadline =
          c.caller_deadline == none ? Clock::time_point::max() : Clock::now() + c.caller_deadline;
      // The child gives no answer to this method, so the call can end only through the bound being
      // tested.
      const auto error =
          transport_error([&] { call(*session, request(1, "silent"), deadline, token); });
      canceller.join();
      EXPECT_EQ(error.failure(), c.failure) << c.name;
      EXPECT_STREQ(error.what(), c.message) << c.name;
      // The same failure has two outcomes: the configured launch closes its session, the plain one
      // keeps it.
      EXPECT_EQ(is_closed(*session), configured) << c.name << " configured=" << configured;
      if (!configured) {
        // The abandoned request 1 must not disturb the matching of a later id on the same session.
        EXPECT_EQ(call(*session, request(2, "echo", {{"x", 1}}))["result"], json({{"x", 1}}));
      }
    }
  }
}

// The lines the child read, as it recorded them (--record).
std::vector<json> recorded_lines(const std::string& path) {
  std::vector<json> lines;
  std::ifstream file(path);
  // A line that was only partly written makes parse throw, so call this once the child has
  // finished writing. A missing file gives an empty list.
  for (std::string line; std::getline(file, line);) lines.push_back(json::parse(line));
  return lines;
}

// A configured launch ends its session when a request's bound is reached,
// but tells the child first, as the plain launch does; the handshake's own
// request is never cancelled.
TEST(StdioExchange, ConfiguredLaunchTellsTheChildBeforeEndingTheSession) {
  struct Case {
    const char* what;
    std::string method;
    bool by_token;
    const char* reason;  // null: nothing is sent
  };
  const std::vector<Case> cases = {
      {"deadline", "tools/call", false, "the client's deadline passed"},
      {"token", "tools/call", true, "cancelled by the client"},
      {"handshake", "initialize", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The process id keeps parallel test runs apart and the index of the case keeps the cases
    // apart. The index is a pointer difference, so c has to stay a reference into the vector.
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("stdio-record-" + std::to_string(::getpid()) + "-" + std::to_string(&c - cases.data())))
            .string();
    // Clears a record left by an earlier process that had the same id, whose lines would otherwise
    // be able to spoil the count below.
    std::filesystem::remove(path);
    // The child outlives SIGTERM for its grace period, time enough to read.
    auto session = launch(true, {"--record=" + path, "--ignore-sigterm"});
    auto token = std::make_shared<graph::CancelToken>();
    std::thread canceller([&] {
      if (!c.by_token) return;
      std::this_thread::sleep_for(100ms);
      token->cancel();
    });
    // The token case gets no deadline, so the two ways of ending the request cannot race and the
    // expected reason is certain.
    const auto deadline = c.by_token ? Clock::time_point::max() : Clock::now() + 100ms;
    // The flag keeps the child from answering, even for methods that it would normally answer.
    const json unanswered = request(7, c.method, {{"no_answer", true}});
    const auto error = transport_error([&] { call(*session, unanswered, deadline, token); });
    canceller.join();
    EXPECT_EQ(error.failure(), c.by_token ? MCPFailure::Cancelled : MCPFailure::Timeout);
    EXPECT_TRUE(is_closed(*session));
    EXPECT_EQ(session->process_id(), -1);
    // Read after process_id() has become -1, when the child can add nothing more to the record.
    const std::vector<json> lines = recorded_lines(path);
    std::filesystem::remove(path);
    // An assertion that stops the test, because the lines are indexed right after it. Two lines
    // are the request and its cancellation; one is the handshake request alone.
    ASSERT_EQ(lines.size(), c.reason ? 2u : 1u);
    EXPECT_EQ(lines[0], unanswered);
    if (c.reason) {
      EXPECT_EQ(lines[1], (json{{"jsonrpc", "2.0"},
                                {"method", "notifications/cancelled"},
                                {"params", {{"requestId", 7}, {"reason", c.reason}}}}));
    }
  }
}

// An exchange whose outcome and end time are kept for the test.
struct Timed {
  // A finished exchange sets either this or error. Tests assert on the one they expect before
  // dereferencing it.
  std::optional<json> response;
  std::optional<MCPTransportError> error;
  Clock::duration took{};
};

// The message is taken by value because the coroutine starts later, when the caller's temporary is
// gone. The session and out are references and must outlive the run of the context. Callers spawn
// this with asio::detached, which discards exceptions, so the outcome has to be stored in out.
asio::awaitable<void> timed_exchange(StdioTransport& session, json message, Clock::duration limit,
                                     Timed& out) {
  // Read when the coroutine first runs, so the limit does not include time spent queued before
  // context.run().
  const auto started = Clock::now();
  try {
    out.response = co_await session.exchange(std::move(message), started + limit, nullptr);
  } catch (const MCPTransportError& e) {
    out.error = e;
  }
  out.took = Clock::now() - started;
}

TEST(StdioExchange, AbandonedRequestStillWritesItsWholeFrame) {
  // The child drains its input slowly, so the big frame is still being
  // written when its deadline ends the call; the requests queued behind it
  // must reach the child as frames of their own.
  auto session = launch(false, {"--read-delay-ms=100"});
  // Far larger than a pipe buffer (64 KiB by default on Linux), so the write cannot complete in
  // one go while the child reads slowly.
  const std::string payload(600'000, 'b');
  asio::io_context context;
  // Sized once and not grown afterwards, because the coroutines hold references to its elements.
  std::vector<Timed> outcomes(4);
  // Spawned first so that its frame is at the head of the queue; with the small requests ahead of
  // it, nothing would be waiting behind a half-written frame.
  asio::co_spawn(
      context,
      timed_exchange(*session, request(1, "echo", {{"payload", payload}}), 50ms, outcomes[0]),
      asio::detached);
  for (int id = 2; id <= 4; ++id) {
    asio::co_spawn(context,
                   timed_exchange(*session, request(id, "echo", {{"n", id}}), 10s,
                                  outcomes[static_cast<std::size_t>(id - 1)]),
                   asio::detached);
  }
  context.run();

  ASSERT_TRUE(outcomes[0].error);
  EXPECT_EQ(outcomes[0].error->failure(), MCPFailure::Timeout) << outcomes[0].error->what();
  // The call ends at its deadline, long before its frame is through.
  EXPECT_LT(outcomes[0].took, 500ms);
  // Had the big frame been cut off at its deadline, the child would have read its remains and
  // request 2 as one garbled line, and id 2 would have had no answer.
  for (int id = 2; id <= 4; ++id) {
    const Timed& outcome = outcomes[static_cast<std::size_t>(id - 1)];
    ASSERT_TRUE(outcome.response) << id << ": " << outcome.error->what();
    EXPECT_EQ((*outcome.response)["result"], json({{"n", id}}));
  }
  EXPECT_EQ(call(*session, request(5, "echo", {{"n", 5}}))["result"], json({{"n", 5}}));
}

// Lets a test carry arbitrary bytes inside a JSON request, as a JSON string must be valid UTF-8.
// The byte 0xC3 becomes "c3": 0xC3 >> 4 is 12 and 0xC3 & 15 is 3.
std::string hex_of(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // The element type is unsigned because a plain char may be negative from 0x80 up, and the shift
  // would then give a negative index.
  for (const unsigned char byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

// A line that is not UTF-8 fails only the call it answers: a notification is
// dropped, a server request refused as a parse error (one whose method is no
// string as an invalid request), and the waiting call gets its own answer.
TEST(StdioExchange, LinesThatAreNotUtf8FailOnlyTheCallTheyAnswer) {
  struct Case {
    const char* what;
    std::string line;
    std::optional<json> refusal;  // what the child must have been sent back
  };
  // The bytes break UTF-8 in different ways: 0xFF and 0xFE occur in no valid text, 0xC3 needs a
  // continuation byte but is followed by "t", and 0xE2 0x82 is a three-byte character cut short.
  // The last line is valid UTF-8 and is wrong only in the type of its method.
  const std::vector<Case> cases = {
      {"notification",
       "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"level\":"
       "\"info\",\"data\":\"\xFF\xFE\"}}",
       std::nullopt},
      {"server request", "{\"jsonrpc\":\"2.0\",\"id\":\"s-1\",\"method\":\"ro\xC3ts/list\"}",
       json{{"jsonrpc", "2.0"},
            {"id", "s-1"},
            {"error", {{"code", -32700}, {"message", "Parse error"}}}}},
      {"server request without an id", "{\"jsonrpc\":\"2.0\",\"method\":\"\xE2\x82\"}",
       std::nullopt},
      {"server request whose method is no string",
       "{\"jsonrpc\":\"2.0\",\"id\":\"s-9\",\"method\":5}",
       json{{"jsonrpc", "2.0"},
            {"id", "s-9"},
            {"error", {{"code", -32600}, {"message", "Invalid Request"}}}}},
  };
  for (const bool configured : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (configured ? ", configured" : ", plain"));
      const std::string path =
          (std::filesystem::temp_directory_path() / ("stdio-utf8-" + std::to_string(::getpid())))
              .string();
      std::filesystem::remove(path);
      auto transport = launch(configured, {"--record=" + path});
      mcp::detail::ProtocolSession session(transport);
      // The child decodes the hex and writes those bytes as a line of their own; with the answer
      // flag it also replies to this request with the same params.
      const json params = {{"hex", hex_of(c.line)}, {"answer", true}};
      EXPECT_EQ(session.rpc_call("raw_hex", params), params);
      EXPECT_EQ(session.rpc_call("echo", {{"n", 2}}), json({{"n", 2}}));
      // Must come before the record is read, so that whatever the client sent back has reached the
      // file.
      session.shutdown();
      std::vector<json> answers;
      for (const json& line : recorded_lines(path)) {
        // The client's own requests and notifications carry a method; a line without one is a
        // reply to the server, here the refusal.
        if (!line.contains("method")) answers.push_back(line);
      }
      std::filesystem::remove(path);
      EXPECT_EQ(answers, c.refusal ? std::vector<json>{*c.refusal} : std::vector<json>{});
    }
  }

  // An answer that is not UTF-8 fails its own call, and no other: the plain
  // launch keeps the session and the call waiting beside it.
  for (const bool configured : {true, false}) {
    SCOPED_TRACE(configured ? "answer, configured" : "answer, plain");
    auto session = launch(configured);
    asio::io_context context;
    Timed damaged;
    Timed other;
    // Request 1 gets no normal answer, so the damaged line that request 2 makes the child write is
    // the one reply for its id.
    asio::co_spawn(
        context, timed_exchange(*session, request(1, "echo", {{"no_answer", true}}), 10s, damaged),
        asio::detached);
    const std::string line = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"\xC0\"}";
    asio::co_spawn(
        context,
        timed_exchange(*session, request(2, "raw_hex", {{"hex", hex_of(line)}, {"answer", true}}),
                       10s, other),
        asio::detached);
    context.run();
    ASSERT_TRUE(damaged.error);
    EXPECT_EQ(damaged.error->failure(), MCPFailure::Protocol);
    EXPECT_TRUE(std::string(damaged.error->what()).starts_with("MCP stdio response JSON: "))
        << damaged.error->what();
    // Well under the 10 s limit, so the call was failed by the damaged line and not by its
    // deadline.
    EXPECT_LT(damaged.took, 5s);
    // In the configured launch the failure ends the session, so what becomes of the second call is
    // deliberately left unchecked.
    if (!configured) {
      ASSERT_TRUE(other.response) << other.error->what();
      EXPECT_EQ((*other.response)["id"], 2);
      EXPECT_EQ(call(*session, request(3, "echo", {{"n", 3}}))["result"], json({{"n", 3}}));
    }
  }
}

TEST(StdioExchange, FrameLargerThanThePipeIsWrittenWhileTheChildIsStillTalking) {
  // The child fills its output pipe before it reads anything: the big frame
  // gets through only if the child's output is read while the frame waits
  // for room.
  auto session = launch(false, {"--chatter-first=300000"});
  // Both this and the chatter exceed the usual pipe buffer. A client that wrote the whole frame
  // before reading would block on a child that is itself blocked on writing.
  const std::string payload(1'000'000, 'c');
  const json response =
      call(*session, request(1, "echo", {{"payload", payload}}), Clock::now() + 10s);
  EXPECT_EQ(response["result"]["payload"].get<std::string>().size(), payload.size());
}

TEST(StdioExchange, WriteBrokenOffInsideAFrameFailsWaitersAndLaterCalls) {
  // The child takes the small request, then closes its input part-way
  // through the big one and stays alive.
  auto session = launch(false, {"--close-stdin-after=100000"});
  const std::string torn = "request stream broken by a partly written frame";
  asio::io_context context;
  Timed waiter;
  Timed big;
  asio::co_spawn(context, timed_exchange(*session, request(1, "silent"), 10s, waiter),
                 asio::detached);
  // Gives the first request time to be written in full, so that it is waiting for a reply, not for
  // its turn to write, when the stream breaks.
  asio::steady_timer pause(context, 100ms);
  pause.async_wait([&](std::error_code) {
    asio::co_spawn(
        context,
        timed_exchange(*session, request(2, "echo", {{"payload", std::string(300'000, 'b')}}), 10s,
                       big),
        asio::detached);
  });
  context.run();

  ASSERT_TRUE(big.error);
  EXPECT_EQ(big.error->failure(), MCPFailure::Io);
  // The call whose own write failed gets the bare system error. The waiter and later callers get a
  // message saying that the stream was broken by a partly written frame.
  EXPECT_STREQ(big.error->what(), "MCP stdio transport: Broken pipe");
  ASSERT_TRUE(waiter.error);
  EXPECT_EQ(waiter.error->failure(), MCPFailure::Io);
  EXPECT_EQ(std::string(waiter.error->what()), "MCP stdio transport: " + torn + ": Broken pipe");
  EXPECT_LT(waiter.took, 5s);

  // A new frame would be appended to the torn one and read as part of it, so the session refuses
  // later writes at once.
  const auto later =
      transport_error([&] { call(*session, request(3, "echo"), Clock::now() + 5s); });
  EXPECT_EQ(later.failure(), MCPFailure::Io);
  EXPECT_EQ(std::string(later.what()), "MCP stdio transport: " + torn + ": Broken pipe");
  // Notifications fail for the same reason but under their own message prefix.
  const auto note = transport_error([&] { notify(*session, "notifications/x"); });
  EXPECT_EQ(std::string(note.what()), "MCP stdio notification: " + torn + ": Broken pipe");
}

TEST(StdioExchange, ReaderFailureReachesItsOwnWaiterWhateverStartsMeanwhile) {
  // Request A is answered with a line that is not JSON while request B
  // starts from another thread; A must see the reader's own failure, and
  // neither may see the open session as closed.
  auto session = launch(false);
  constexpr int rounds = 2000;  // the window is narrow and opens only across two CPUs
  std::atomic<int> next_id{1};
  // Lines up both threads at the start of each round. Failures are stored and checked after the
  // join, so a bad round does not leave the other thread waiting here.
  std::barrier start(2);
  // Each round writes its own element and each vector has a single writing thread, so no lock is
  // needed before the join.
  std::vector<std::string> a_errors(rounds);
  std::vector<std::string> b_errors(rounds);
  const auto deadline = [] { return Clock::now() + 10s; };
  std::thread b_thread([&] {
    for (int round = 0; round < rounds; ++round) {
      start.arrive_and_wait();
      // Spread B's start over the time in which A's answer arrives.
      const auto until = Clock::now() + std::chrono::microseconds(round % 20 * 10);
      // Spins because a sleep could overshoot delays of a few microseconds by more than their
      // whole length.
      while (Clock::now() < until) {
      }
      try {
        call(*session, request(next_id++, "echo"), deadline());
      } catch (const MCPTransportError& e) {
        // B may share the reader that fails on A's bad line, so the JSON error is an accepted
        // outcome for it, as is a normal answer. Anything else is recorded.
        if (std::string(e.what()).rfind("MCP stdio response JSON: ", 0) != 0)
          b_errors[round] = e.what();
      }
    }
  });
  for (int round = 0; round < rounds; ++round) {
    start.arrive_and_wait();
    try {
      call(*session, request(next_id++, "raw", {{"line", "not json"}}), deadline());
      // A normal return is itself a failure for A. An empty entry means that it got the expected
      // protocol error.
      a_errors[round] = "no error";
    } catch (const MCPTransportError& e) {
      if (e.failure() != MCPFailure::Protocol ||
          std::string(e.what()).rfind("MCP stdio response JSON: ", 0) != 0) {
        a_errors[round] = e.what();
      }
    }
  }
  b_thread.join();
  for (int round = 0; round < rounds; ++round) {
    EXPECT_EQ(a_errors[round], "") << "round " << round;
    EXPECT_EQ(b_errors[round], "") << "round " << round;
  }
}

TEST(StdioExchange, StartupWindowBoundsTheHandshakeOnly) {
  {
    auto session = launch(true, {}, [](auto& c) { c.startup_timeout = 100ms; });
    // Outlasts the 100 ms window before the first request is made, so the window counts from the
    // launch and not from the first call.
    std::this_thread::sleep_for(150ms);
    const auto started = Clock::now();
    const auto error = transport_error([&] { call(*session, request(1, "echo")); });
    EXPECT_EQ(error.failure(), MCPFailure::Timeout);
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_TRUE(is_closed(*session));
  }
  {
    auto session = launch(true, {}, [](auto& c) { c.startup_timeout = 300ms; });
    call(*session, request(1, "echo"));
    notify(*session, "notifications/initialized");
    // Goes past the 300 ms window after the handshake has completed, so the next call would fail
    // if the window still applied.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(call(*session, request(2, "echo", {{"late", true}}))["result"],
              json({{"late", true}}));
  }
  {
    // The plain launch has no startup window.
    auto session = launch(false);
    EXPECT_EQ(call(*session, request(1, "sleep", {{"ms", 10}}))["id"], 1);
  }
}

TEST(StdioExchange, TimeoutsAtTheTopOfTheirRangeMeanNoBound) {
  // now + timeout would wrap into the past: every call would fail at once.
  const std::function<void(StdioClientConfig&)> tunings[] = {
      [](auto& c) { c.request_timeout = std::chrono::milliseconds(9223372036000); },
      [](auto& c) { c.startup_timeout = std::chrono::milliseconds(9223372036000); },
      [](auto& c) { c.request_timeout = c.startup_timeout = std::chrono::milliseconds::max(); },
  };
  for (const auto& tune : tunings) {
    auto session = launch(true, {}, tune);
    EXPECT_EQ(call(*session, request(1, "echo", {{"n", 1}}))["result"], json({{"n", 1}}));
    notify(*session, "notifications/initialized");
    // A caller deadline 200 years ahead is about 6.3e18 ns, large but still representable, and it
    // must combine with the huge timeouts without wrapping.
    EXPECT_EQ(
        call(*session, request(2, "echo", {{"n", 2}}), Clock::now() + 24h * 365 * 200)["result"],
        json({{"n", 2}}));
  }
}

TEST(StdioExchange, CancellingTheAwaitingCoroutineReadsAsCancelled) {
  for (bool configured : {true, false}) {
    auto session = launch(configured);
    asio::io_context context;
    asio::cancellation_signal signal;
    // The slot is bound to the completion token, which is how a signal emitted outside reaches the
    // coroutine while it is suspended in the exchange.
    auto future = asio::co_spawn(
        context, session->exchange(request(1, "silent"), Clock::time_point::max(), nullptr),
        asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    asio::steady_timer timer(context, 100ms);
    // Emitted from a handler of the same context, so it runs on the coroutine's thread; a
    // cancellation signal is not made for use across threads. Coroutines started by co_spawn react
    // to terminal cancellation by default.
    timer.async_wait([&](std::error_code) { signal.emit(asio::cancellation_type::terminal); });
    context.run();
    const auto error = transport_error([&] { future.get(); });
    EXPECT_EQ(error.failure(), MCPFailure::Cancelled) << configured;
    EXPECT_STREQ(error.what(), "MCP RPC cancelled");
    // As with the token: the configured launch ends on any failed request.
    EXPECT_EQ(is_closed(*session), configured);
  }
}

TEST(StdioExchange, AfterShutdownEveryOperationIsClosed) {
  for (bool configured : {true, false}) {
    auto session = launch(configured);
    // A successful exchange first, so that the later Closed errors come from the shutdown and not
    // from a session that never worked.
    call(*session, request(1, "echo"));
    session->shutdown();
    EXPECT_TRUE(is_closed(*session));
    const auto error = transport_error([&] { notify(*session, "notifications/x"); });
    EXPECT_EQ(error.failure(), MCPFailure::Closed);
    EXPECT_STREQ(error.what(), "MCP client has been shut down");
  }
}

TEST(JsonLimits, DepthIsBoundedWithoutRecursion) {
  using mcp::detail::parse_json_bounded;
  // A depth of 3 gives "[[[]]]", which is valid JSON, so a rejected input of this form can only
  // have failed on depth.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_NO_THROW(parse_json_bounded(nested(512)));
  EXPECT_THROW(parse_json_bounded(nested(513)), json::parse_error);
  // A parser that recursed once per level could exhaust the stack here; the bound has to be
  // applied before that happens.
  EXPECT_THROW(parse_json_bounded(nested(1'000'000)), json::parse_error);
  EXPECT_THROW(parse_json_bounded(std::string(1'000'000, '{')), json::parse_error);
  // Brackets inside strings, also after escaped quotes, do not count.
  const std::string in_string =
      "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]";
  // One element means that the 2,000 brackets stayed part of a single string. The escaped quote in
  // the middle must not end it, or the braces after it would be counted.
  EXPECT_EQ(parse_json_bounded(in_string).size(), 1u);
  // The deepest points are the inner object and the empty array, both at level 3, which works only
  // if closing brackets lower the count. The string is one escaped backslash, so the quote after
  // it does end the string.
  EXPECT_EQ(parse_json_bounded(R"({"a":[{"b":"\\"},[]]})", 3)["a"][0]["b"], "\\");
  // Object, array, object, array: the fourth level exceeds the limit of 3, although the text is
  // well formed.
  EXPECT_THROW(parse_json_bounded(R"({"a":[{"b":[]}]})", 3), json::parse_error);
  // Incomplete text within the depth limit gives the same exception type, so callers can handle
  // both kinds of failure in one place.
  EXPECT_THROW(parse_json_bounded("{\"a\":"), json::parse_error);
}

}  // namespace
}  // namespace orvane::test
