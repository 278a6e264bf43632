/*
 * Drives an MCP ProtocolSession against a scripted transport that keeps the sent messages and
 * replies from a queue, so ids, envelope checks, cancellation, shutdown and resends can be judged
 * without a server. A call passes the session's pre-checks, gets its number and reaches
 * exchange(); the reply is checked before the caller sees it. A test queues its answers before
 * calling, because an empty queue raises an Io failure, which some tests use on purpose. Request
 * ids come from a counter shared by the whole process, so tests read the first id and count on
 * from there.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>

#include "interfaces/run_sync.hpp"
#include "mcp/session/lifecycle.hpp"
#include "mcp/session/protocol_session.hpp"
#include "mcp/session/session_controls.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::json;
using orvane::graph::CancelToken;
using orvane::mcp::MCPError;
using orvane::mcp::MCPFailure;
using orvane::mcp::MCPTransportError;
using orvane::mcp::detail::ProtocolSession;
using orvane::mcp::detail::Transport;
using Clock = std::chrono::steady_clock;

// Records requests and answers each with the next canned response; the
// responses may be built from the request (to echo its id).
class FakeTransport : public Transport, public orvane::mcp::detail::SessionControls {
 public:
  using Answer = std::function<json(const json& request)>;

  asio::awaitable<json, asio::any_io_executor> exchange(json request, Clock::time_point,
                                                        std::shared_ptr<CancelToken>) override {
    // Recorded before the hold and the queue check, so a request counts as sent even when the
    // exchange parks or finds no answer.
    requests.push_back(request);
    if (hold) {
      // Parks until release() so a test can act while the exchange is pending.
      asio::steady_timer gate(co_await asio::this_coro::executor, Clock::time_point::max());
      // Points into this coroutine's frame, so it is valid just while the exchange is parked; it
      // is cleared below before the frame can go.
      held = &gate;
      try {
        // The gate's expiry is time_point::max(), so the wait ends by cancellation, as release()
        // does it. That throws system_error, which is swallowed so that the exchange goes on to
        // answer.
        co_await gate.async_wait(asio::use_awaitable_t<asio::any_io_executor>());
      } catch (const std::system_error&) {
      }
      held = nullptr;
    }
    if (answers.empty()) throw MCPTransportError(MCPFailure::Io, "no answer queued", 0);
    Answer answer = std::move(answers.front());
    answers.pop_front();
    co_return answer(request);
  }

  // What the lifecycle stamped, request by request.
  asio::awaitable<json, asio::any_io_executor> exchange_stamped(
      orvane::mcp::detail::OutgoingRequest request, Clock::time_point deadline,
      std::shared_ptr<CancelToken> cancel) override {
    // Noted when this plain function is called, whereas the request itself is recorded once the
    // returned coroutine is awaited.
    stamped_headers.push_back(request.headers);
    return exchange(std::move(request.message), deadline, std::move(cancel));
  }

  void post(json message) override { notifications.push_back(std::move(message)); }

  asio::awaitable<void, asio::any_io_executor> send(json message) override {
    notifications.push_back(std::move(message));
    co_return;
  }

  void reset() override { ++resets; }
  // Only counts: a parked exchange stays parked, so a test must call release() itself.
  void shutdown() override { ++shutdowns; }

  void release() {
    // Does nothing when no exchange is parked. The cancelled wait resumes when the io_context next
    // runs, not inside this call.
    if (held) held->cancel();
  }

  bool hold = false;
  // Not owned; null unless an exchange is parked. A test polls it to learn that the request has
  // reached the transport.
  asio::steady_timer* held = nullptr;
  std::deque<Answer> answers;
  std::vector<json> requests;
  std::vector<json> notifications;
  std::vector<orvane::mcp::detail::MessageHeaders> stamped_headers;
  int resets = 0;
  int shutdowns = 0;
};

// Echoes the request's id, which the session compares with the one it sent. A fixed id would not
// do, as ids depend on what ran earlier in the process.
FakeTransport::Answer result(json value) {
  return [value](const json& request) {
    return json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", value}};
  };
}
// Ignores the request, for replies whose id or shape must not fit it.
FakeTransport::Answer raw(json response) {
  return [response](const json&) { return response; };
}

// GoogleTest builds a new fixture per test, so queues and counters start empty; the id counter
// lies outside it and carries on between tests.
struct SessionFixture : ::testing::Test {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<ProtocolSession> session = std::make_shared<ProtocolSession>(transport);
};

// Three calls alternate between two sessions: if the first takes id 7, the other session's call
// takes 8 and the third takes 9. The exact differences hold because nothing else sends a request
// in between.
TEST_F(SessionFixture, WrapsRequestsWithIdsUniqueInTheProcess) {
  auto other_transport = std::make_shared<FakeTransport>();
  auto other = std::make_shared<ProtocolSession>(other_transport);
  transport->answers = {result(json{{"ok", true}}), result(nullptr)};
  other_transport->answers = {result(1)};
  EXPECT_EQ(session->rpc_call("ping", json{{"a", 1}}), (json{{"ok", true}}));
  EXPECT_EQ(other->rpc_call("ping", nullptr), json(1));
  EXPECT_EQ(session->rpc_call("tools/list", nullptr), json(nullptr));
  ASSERT_EQ(transport->requests.size(), 2u);
  const json first = transport->requests[0]["id"];
  ASSERT_TRUE(first.is_number_integer());
  EXPECT_GE(first.get<std::int64_t>(), 1);
  EXPECT_EQ(transport->requests[0],
            (json{{"jsonrpc", "2.0"}, {"id", first}, {"method", "ping"}, {"params", {{"a", 1}}}}));
  // Another session's request takes the next id: no two sessions share one.
  EXPECT_EQ(other_transport->requests[0]["id"], first.get<std::int64_t>() + 1);
  // Four members even with null params: jsonrpc, id, method and params. The null is sent as a
  // value and not left out.
  EXPECT_EQ(transport->requests[1].size(), 4u);
  EXPECT_EQ(transport->requests[1]["id"], first.get<std::int64_t>() + 2);
  EXPECT_TRUE(transport->requests[1].contains("params"));
  EXPECT_TRUE(transport->requests[1]["params"].is_null());
  EXPECT_FALSE(session->is_initialized());
}

// Token and deadline are checked before an id is taken. With a first id of n, the three rejected
// calls use none, the call that fails in the transport uses n + 1, and the last one gets n + 2.
TEST_F(SessionFixture, RejectedPreChecksSendNothingAndTakeNoId) {
  auto cancelled = std::make_shared<CancelToken>();
  cancelled->cancel();
  // The third row meets both conditions and expects Cancelled, so the token is looked at before
  // the deadline.
  struct Case {
    Clock::time_point deadline;
    std::shared_ptr<CancelToken> token;
    MCPFailure failure;
    const char* message;
  } cases[] = {
      {Clock::time_point::max(), cancelled, MCPFailure::Cancelled, "MCP RPC cancelled"},
      {Clock::now() - 1ms, nullptr, MCPFailure::Timeout, "MCP RPC deadline elapsed"},
      {Clock::now() - 1ms, cancelled, MCPFailure::Cancelled, "MCP RPC cancelled"},
  };
  transport->answers = {result(1)};
  session->rpc_call("m", nullptr);
  const std::int64_t first = transport->requests.back()["id"];
  transport->requests.clear();
  for (const Case& c : cases) {
    try {
      // The temporary string and object live until the end of this full expression, and run_sync
      // finishes the call within it; keeping the awaitable for later would leave it with dangling
      // references.
      orvane::async::run_sync<json>(
          session->rpc_call_async("m", json::object(), c.deadline, c.token));
      FAIL() << c.message;
    } catch (const MCPTransportError& e) {
      EXPECT_EQ(e.failure(), c.failure);
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.status(), 0);
    }
  }
  EXPECT_TRUE(transport->requests.empty());

  // A call that fails in the transport does take its id.
  EXPECT_THROW(session->rpc_call("m", nullptr), MCPTransportError);
  // The call above found the queue empty, as the first call had used the one answer, so it failed
  // after it was numbered.
  transport->answers = {result(1)};
  session->rpc_call("m", nullptr);
  EXPECT_EQ(transport->requests.back()["id"], json(first + 2));
}

TEST_F(SessionFixture, EnvelopeFailures) {
  const char* not_rpc = "MCP JSON-RPC response is not a JSON-RPC 2.0 object";
  const char* wrong_id = "MCP JSON-RPC response id does not match the request";
  const char* one_of = "MCP JSON-RPC response must contain exactly one of result or error";
  const char* bad_error = "MCP JSON-RPC error must contain integer code and string message";
  // Worked numbers for the wide rows: 4294934528 is 2^32 - 32768, which cut to 32 bits would read
  // as -32768; 4294967297 is 2^32 + 1 and -4294967295 is 1 - 2^32, and both would read as 1. The
  // two 4294967297 rows are stored unsigned and signed, so both kinds of JSON integer are compared
  // at full width.
  struct Case {
    json response;  // the id of the request is always 1
    const char* message;
  } cases[] = {
      {json::array({1, 2}), not_rpc},
      {json{{"jsonrpc", 2}, {"id", 1}, {"result", 1}}, not_rpc},
      {json{{"id", 1}, {"result", 1}}, not_rpc},
      {json{{"jsonrpc", "1.0"}, {"id", 1}, {"result", 1}}, not_rpc},
      {json{{"jsonrpc", "2.0"}, {"id", "1"}, {"result", 1}}, wrong_id},
      {json{{"jsonrpc", "2.0"}, {"result", 1}}, wrong_id},
      {json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", 1}}, wrong_id},
      {json{{"jsonrpc", "2.0"}, {"id", 1}}, one_of},
      {json{{"jsonrpc", "2.0"},
            {"id", 1},
            {"result", 1},
            {"error", {{"code", 1}, {"message", "m"}}}},
       one_of},
      {json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", "oops"}}, bad_error},
      {json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", 1.5}, {"message", "m"}}}},
       bad_error},
      {json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -1}}}}, bad_error},
      {json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", "1"}, {"message", "m"}}}},
       bad_error},
      // Codes beyond 32 bits would otherwise be truncated into other, even reserved, codes.
      {json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", 4294934528u}, {"message", "m"}}}},
       bad_error},
      {json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", 2147483648u}, {"message", "m"}}}},
       bad_error},
      {json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -2147483649ll}, {"message", "m"}}}},
       bad_error},
      // Ids that agree with 1 only in their low 32 bits.
      {json{{"jsonrpc", "2.0"}, {"id", 4294967297u}, {"result", 1}}, wrong_id},
      {json{{"jsonrpc", "2.0"}, {"id", 4294967297ll}, {"result", 1}}, wrong_id},
      {json{{"jsonrpc", "2.0"}, {"id", -4294967295ll}, {"result", 1}}, wrong_id},
  };
  for (const Case& c : cases) {
    try {
      ProtocolSession::validate_response(c.response, 1);
      FAIL() << c.response.dump();
    } catch (const MCPTransportError& e) {
      EXPECT_EQ(e.failure(), MCPFailure::Protocol);
      EXPECT_STREQ(e.what(), c.message) << c.response.dump();
    }
  }
  // A null result counts as a result: the presence of the member decides, not its value.
  EXPECT_EQ(ProtocolSession::validate_response(
                json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", nullptr}}, 1),
            json(nullptr));
  // The ends of the int range are codes like any other.
  for (const json& code :
       {json(std::numeric_limits<int>::min()), json(std::numeric_limits<int>::max()),
        json(static_cast<std::uint64_t>(std::numeric_limits<int>::max()))}) {
    // A well-formed error object surfaces as MCPError with its code, where a malformed one gives
    // MCPTransportError, so a code refused at the ends of the range would not pass here.
    try {
      ProtocolSession::validate_response(
          json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", code}, {"message", "m"}}}}, 1);
      FAIL() << code;
    } catch (const MCPError& e) {
      EXPECT_EQ(json(e.code()), code);
    }
  }
}

TEST_F(SessionFixture, FailedCallsLeaveTheTransportAsItIs) {
  // A malformed answer fails its own call only.
  transport->answers = {raw(json{{"jsonrpc", "2.0"}, {"id", -1}, {"result", 1}})};
  // Ids start at 1 or above, so -1 cannot match the request.
  EXPECT_THROW(session->rpc_call("m", nullptr), MCPTransportError);
  EXPECT_EQ(transport->resets, 0);

  transport->answers = {[](const json& request) {
    return json{{"jsonrpc", "2.0"},
                {"id", request["id"]},
                {"error", {{"code", -32601}, {"message", "Method not found"}, {"data", nullptr}}}};
  }};
  try {
    session->rpc_call("m", nullptr);
    FAIL();
  } catch (const MCPError& e) {
    EXPECT_EQ(e.code(), -32601);
    EXPECT_STREQ(e.what(), "MCP JSON-RPC error: Method not found");
    EXPECT_TRUE(e.data().is_null());
  }
  // A transport failure passes unchanged and does not reset either.
  try {
    // The error reply above used the last answer, so the transport throws its own Io failure here.
    session->rpc_call("m", nullptr);
    FAIL();
  } catch (const MCPTransportError& e) {
    EXPECT_EQ(e.failure(), MCPFailure::Io);
  }
  EXPECT_EQ(transport->resets, 0);
}

// Order matters: run until the exchange is parked, shut down, release the gate, then run to the
// end. A good answer is still queued when the gate opens, yet the caller must get Closed, as the
// session ended first.
TEST_F(SessionFixture, ShutdownWhileAnExchangeIsPendingDiscardsTheResponse) {
  transport->hold = true;
  transport->answers = {result(1)};
  asio::io_context context;
  // Written by the completion handler through references, so both must stay alive until
  // context.run() returns.
  std::exception_ptr failure;
  bool done = false;
  // The lazy call reads its reference arguments while it runs.
  const std::string method = "m";
  const json params;
  asio::co_spawn(context,
                 session->rpc_call_async(method, params, Clock::time_point::max(), nullptr),
                 [&](std::exception_ptr e, json) {
                   failure = e;
                   done = true;
                 });
  while (transport->held == nullptr && !done) context.run_one();
  // The loop also stops if the call ends early; that would mean it did not park, and the steps
  // below would prove nothing.
  ASSERT_FALSE(done);
  session->shutdown();
  transport->release();
  context.run();
  ASSERT_TRUE(done);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const MCPTransportError& e) {
    EXPECT_EQ(e.failure(), MCPFailure::Closed);
    EXPECT_STREQ(e.what(), "MCP client has been shut down");
  }
  EXPECT_EQ(transport->shutdowns, 1);
  EXPECT_FALSE(session->is_initialized());

  // Later calls are refused without sending.
  const auto sent = transport->requests.size();
  EXPECT_THROW(session->rpc_call("m", nullptr), MCPTransportError);
  EXPECT_EQ(transport->requests.size(), sent);
}

// A revision of its own plugged into the core: it readies the session before a held-back
// call, stamps JSON and headers on every request, answers a result by asking for the request
// again (as a later revision retries a call that needs input), and lets one failure be sent
// again. The core numbers each resend anew and hands the caller the last result.
class ScriptedLifecycle final : public orvane::mcp::detail::Lifecycle {
 public:
  // Notes who asked and completes at once, so a held-back call proceeds without a handshake
  // message.
  asio::awaitable<void, asio::any_io_executor> ready(ProtocolSession&, ReadyFor asker, time_point,
                                                     CancelTokenPtr) override {
    readied.push_back(asker);
    co_return;
  }
  asio::awaitable<bool, asio::any_io_executor> initialize(ProtocolSession&, std::string, time_point,
                                                          CancelTokenPtr) override {
    co_return true;
  }
  // Decides whether the session awaits ready() before sending a call; the flag lets one test cover
  // both ways.
  bool must_ready_first(const ProtocolSession&) const override { return hold_back; }
  // Runs for first sends and resends alike. Indexing params with a string key needs an object or
  // null; an array would make the JSON library throw.
  void stamp(ProtocolSession&, orvane::mcp::detail::OutgoingRequest& request) override {
    request.message["params"]["_meta"] = {{"era", "test"}, {"resends", request.resends}};
    request.headers.emplace_back("Mcp-Method", request.message["method"].get<std::string>());
  }
  // nullopt accepts the result as the answer, while a message is sent in its place. That message
  // has no id, as the session numbers it. A string result has no members, so contains() is false
  // and it is accepted.
  std::optional<json> on_result(ProtocolSession&, const orvane::mcp::detail::SentRequest& sent,
                                const json& result) override {
    if (!result.contains("inputRequests")) return std::nullopt;
    json again = {{"jsonrpc", "2.0"}, {"method", sent.method}, {"params", {{"answered", true}}}};
    return again;
  }
  asio::awaitable<std::optional<json>, asio::any_io_executor> on_failure(
      ProtocolSession&, orvane::mcp::detail::SentRequest sent, std::exception_ptr, time_point,
      CancelTokenPtr) override {
    failures.push_back(sent.resends);
    // Gives up after one resend; without this an empty queue would make the session retry without
    // end.
    if (sent.resends > 0) co_return std::nullopt;
    co_return json{{"jsonrpc", "2.0"}, {"method", sent.method}, {"params", json::object()}};
  }
  void close(ProtocolSession&) override { ++closed; }

  bool hold_back = false;
  std::vector<ReadyFor> readied;
  std::vector<int> failures;
  int closed = 0;
};

TEST(Lifecycle, StampsEveryRequestAndMaySendItAgainUnderANewId) {
  auto transport = std::make_shared<FakeTransport>();
  auto owned = std::make_unique<ScriptedLifecycle>();
  ScriptedLifecycle* lifecycle = owned.get();
  auto session =
      std::make_shared<ProtocolSession>(transport, orvane::mcp::ClientHandlers{}, std::move(owned));
  lifecycle->hold_back = true;
  // The first reply makes on_result ask again and the second is accepted, so one rpc_call yields
  // two requests, with ids n and n + 1 and resends 0 and 1.
  transport->answers = {result(json{{"inputRequests", json::object()}}), result("done")};
  EXPECT_EQ(session->rpc_call("tools/call", json{{"name", "t"}}), json("done"));
  ASSERT_EQ(lifecycle->readied.size(), 1u);
  EXPECT_EQ(lifecycle->readied[0], orvane::mcp::detail::Lifecycle::ReadyFor::Request);
  ASSERT_EQ(transport->requests.size(), 2u);
  const auto first = transport->requests[0]["id"].get<std::int64_t>();
  EXPECT_EQ(transport->requests[0]["params"],
            (json{{"name", "t"}, {"_meta", {{"era", "test"}, {"resends", 0}}}}));
  EXPECT_EQ(transport->requests[1]["id"], first + 1);
  EXPECT_EQ(transport->requests[1]["params"],
            (json{{"answered", true}, {"_meta", {{"era", "test"}, {"resends", 1}}}}));
  ASSERT_EQ(transport->stamped_headers.size(), 2u);
  EXPECT_EQ(transport->stamped_headers[1],
            (orvane::mcp::detail::MessageHeaders{{"Mcp-Method", "tools/call"}}));

  // A failure the lifecycle takes is sent once more; the second one stands.
  lifecycle->hold_back = false;
  // With no answers left, both the first send and the resend fail in the transport, which gives
  // failures {0, 1} and brings the request total from 2 to 4.
  transport->answers = {};
  EXPECT_THROW(
      {
        try {
          session->rpc_call("ping", json::object());
        } catch (const MCPTransportError& e) {
          EXPECT_STREQ(e.what(), "no answer queued");
          throw;
        }
      },
      MCPTransportError);
  EXPECT_EQ(lifecycle->failures, (std::vector<int>{0, 1}));
  EXPECT_EQ(transport->requests.size(), 4u);
  EXPECT_EQ(lifecycle->readied.size(), 1u) << "only a held-back call is readied";

  session->shutdown();
  EXPECT_EQ(lifecycle->closed, 1);
  EXPECT_EQ(transport->shutdowns, 1);
}

// The one answer to a server request, as the dispatcher and a lifecycle both use it.
TEST(AnswerServerRequest, HandlersAnswerTheirRequestsAndNothingElse) {
  using orvane::mcp::detail::answer_server_request;
  orvane::mcp::ClientHandlers handlers;
  handlers.roots = [] { return std::vector<orvane::mcp::Root>{{"file:///a", std::string("a")}}; };
  EXPECT_EQ(answer_server_request(handlers, "ping", nullptr), json::object());
  EXPECT_EQ(answer_server_request(handlers, "roots/list", nullptr),
            (json{{"roots", {{{"uri", "file:///a"}, {"name", "a"}}}}}));
  // With just the roots handler set, a method without a handler, known or not, gives the JSON-RPC
  // code -32601 (method not found), in step with handles_server_request.
  for (const char* method : {"sampling/createMessage", "elicitation/create", "other"}) {
    EXPECT_FALSE(orvane::mcp::detail::handles_server_request(handlers, method)) << method;
    try {
      answer_server_request(handlers, method, json::object());
      ADD_FAILURE() << method;
    } catch (const MCPError& e) {
      EXPECT_EQ(e.code(), -32601) << method;
    }
  }
  handlers.sampling = [](const orvane::mcp::SamplingRequest&) {
    return orvane::mcp::SamplingResult{};
  };
  // The method now has a handler, so the bad params surface as std::invalid_argument in place of
  // the -32601 above.
  EXPECT_THROW(answer_server_request(handlers, "sampling/createMessage", json::object()),
               std::invalid_argument);
}

// The rows show the precedence: lifetime token, then caller token, then deadline. The first row
// meets all three and gives Closed. When none applies, as with null tokens and a future deadline,
// the failure is still Closed but has a message of its own.
TEST(ThrowBoundsFailure, FirstMatchingConditionWins) {
  auto cancelled = std::make_shared<CancelToken>();
  cancelled->cancel();
  auto live = std::make_shared<CancelToken>();
  const auto future = Clock::now() + 1h;
  const auto past = Clock::now() - 1ms;
  struct Case {
    std::shared_ptr<CancelToken> caller, lifetime;
    Clock::time_point deadline;
    MCPFailure failure;
    const char* message;
  } cases[] = {
      {cancelled, cancelled, past, MCPFailure::Closed, "MCP client has been shut down"},
      {cancelled, live, past, MCPFailure::Cancelled, "MCP RPC cancelled"},
      {nullptr, nullptr, future, MCPFailure::Closed,
       "MCP RPC bounds waiter completed unexpectedly"},
      {live, nullptr, past, MCPFailure::Timeout, "MCP RPC deadline elapsed"},
  };
  for (const Case& c : cases) {
    try {
      orvane::mcp::detail::throw_bounds_failure(c.deadline, c.caller, c.lifetime);
    } catch (const MCPTransportError& e) {
      EXPECT_EQ(e.failure(), c.failure);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ParseMcpResult, RejectedResultsBecomeProtocolErrors) {
  using orvane::mcp::InitializeResult;
  using orvane::mcp::detail::parse_mcp_result;
  try {
    parse_mcp_result<InitializeResult>(json::array());
    FAIL();
  } catch (const MCPTransportError& e) {
    EXPECT_EQ(e.failure(), MCPFailure::Protocol);
    // rfind with position 0 can match just at the start, so this tests the prefix and leaves the
    // parser's wording open.
    EXPECT_EQ(std::string(e.what()).rfind("MCP invalid result: ", 0), 0u) << e.what();
  }
  auto ok = parse_mcp_result<InitializeResult>(
      json{{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}});
  EXPECT_EQ(ok.protocol_version, "2025-06-18");
}

}  // namespace
