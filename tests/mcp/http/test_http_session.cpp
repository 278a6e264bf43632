// The streamable-HTTP session against loopback peers that record every
// request and answer with exact bytes (hostile ones included), and against
// the SDK's server restarted under a live session.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/run_sync.hpp"
#include "mcp/http/http_transport.hpp"
#include "mcp/session/protocol_session.hpp"
#include "tests/mcp/http/hostile_server.hpp"
#include "tests/mcp/http/http_test_layout.hpp"
#include "tests/support/http_post.hpp"
#include "tests/transport/wire_server.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::json;
using orvane::async::run_sync;
using orvane::graph::CancelToken;
using orvane::mcp::MCPClientConfig;
using orvane::mcp::MCPFailure;
using orvane::mcp::MCPTransportError;
using orvane::mcp::detail::HttpTransport;
using orvane::mcp::detail::ProtocolSession;
using orvane::test::HostileServer;
using orvane::test::http_reply;
using orvane::test::open_stream;
using vesk::transport::test::WireServer;
using clock_type = std::chrono::steady_clock;
using Request = HostileServer::Request;
using Reply = HostileServer::Reply;

// Drives the HTTP transport, and then the protocol session on top of it, against scripted loopback
// servers, and compares the bytes sent as well as the results and errors returned. The transport
// tests mostly play a fixed list of replies in order, so the number and order of calls in a test
// must match its list. `exchange` and `notify` turn coroutines into blocking calls, and
// `failure_of` turns their exceptions into values to inspect. The protocol tests use a handler
// that chooses a reply per request; state it shares with the test is atomic or guarded by a mutex.
const std::string kAnswer = R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})";
// A server's own request that happens to carry the id of ours.
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// The default id 1 is the one in kAnswer and kPing. A test that passes another id needs replies of
// its own, since an event stream is searched for the answer with the request's id.
json request(int id = 1) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}, {"params", json::object()}};
}

// Blocks the calling thread until the coroutine ends and lets its exception out to the caller,
// which is what `failure_of` relies on. A deadline of time_point::max() means that the caller sets
// no limit, so the config's timeout is what remains.
json exchange(HttpTransport& session, json message,
              clock_type::time_point deadline = clock_type::time_point::max(),
              std::shared_ptr<CancelToken> token = nullptr) {
  return run_sync<json>(session.exchange(std::move(message), deadline, std::move(token)));
}

// send() yields no value, while run_sync<json> wants a coroutine that returns json, so this
// wrapper returns a null json once the send is done. It holds the session by reference, which is
// fine as long as the caller blocks until it ends, as `notify` does.
asio::awaitable<json, asio::any_io_executor> notify_initialized(HttpTransport& session) {
  json message = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  co_await session.send(std::move(message));
  co_return json();
}

void notify(HttpTransport& session) { run_sync<json>(notify_initialized(session)); }

// Runs `call` and returns the transport error it throws.
template <class F>
MCPTransportError failure_of(F&& call) {
  try {
    call();
  } catch (const MCPTransportError& e) {
    return e;
  }
  ADD_FAILURE() << "no transport error";
  return MCPTransportError(MCPFailure::Io, "", 0);
}

// Answers each request with the next reply of the list, on one keep-alive
// connection; "" means stay silent until the client goes away.
WireServer::Script replies(std::vector<std::string> list) {
  // The closure owns the list, so callers may pass temporaries. Each run of the script starts at
  // the head of the list. An empty read means that the client has gone. After the last reply, or
  // at an empty one, the connection is held open for up to 10 s, so a client that waited for the
  // close to find the end of an answer would show up as slow.
  return [list = std::move(list)](WireServer::Connection& c) {
    for (const auto& reply : list) {
      if (c.read_request().empty()) return;
      if (reply.empty()) break;
      c.send(reply);
    }
    c.wait_for_close(10s);
  };
}

std::string header_lines(const std::string& request) {
  // The 2 added keeps the line break of the last header, so a search for "Name: value\r\n" finds
  // that header too, while the body stays out of the search. The request must contain the blank
  // line that ends its headers.
  return request.substr(0, request.find("\r\n\r\n") + 2);
}

// An empty `result` marks a case that must fail, and `kind`, `status` and `message` are compared
// only then. Cases that succeed leave those three at their defaults. The text "PORT" in a message
// is replaced by the server's port when the case runs.
struct ReplyCase {
  const char* name;
  std::string reply;
  std::string result;  // compact JSON of the expected result, or empty
  MCPFailure kind = MCPFailure::Io;
  int status = 0;
  std::string message;  // expected message, or its start when it ends in "..."
};

TEST(HttpTransport, ReadsJsonAndEventStreamAnswersAndWordsEveryFailure) {
  const std::string sse = "text/event-stream";
  const std::string hint =
      " \xE2\x80\x94 the server has no MCP endpoint at this path. Check the configured URL (a "
      "trailing '/mcp' is added automatically, so pass the server base like 'http://host:8000' "
      "or the full 'http://host:8000/mcp').";
  // Rules the table pins down: a lone JSON object is taken whatever its id, so {"id":9} answers
  // request 1, unless it is a request of the server's. A stream or a batch is searched for the
  // response with the id 1: {"id":2} is passed over, the string "1" does not match the number, and
  // a ping with id 1 is no answer. Data lines of one event are joined before parsing, so {"id":1,
  // and "x":2} make one object. Unreadable events before the answer do no harm.
  const ReplyCase cases[] = {
      {"json body", http_reply(200, "application/json", kAnswer), kAnswer},
      {"json body, any id", http_reply(200, "application/json", R"({"id":9})"), R"({"id":9})"},
      {"notification first",
       http_reply(200, sse,
                  "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/"
                  "progress\"}\n\ndata: " +
                      kAnswer + "\n\n"),
       kAnswer},
      {"two data lines", http_reply(200, sse, "data: {\"id\":1,\ndata: \"x\":2}\n\n"),
       R"({"id":1,"x":2})"},
      {"priming event, crlf separators",
       http_reply(200, sse, "id: 0\r\ndata:\r\n\r\ndata: " + kAnswer + "\r\n\r\n"), kAnswer},
      {"events split by cr", http_reply(200, sse, "data: {\"id\":2}\r\rdata: " + kAnswer + "\r\r"),
       kAnswer},
      {"last event without blank line", http_reply(200, sse, "data: " + kAnswer + "\n"), kAnswer},
      {"bad event skipped", http_reply(200, sse, "data: {nope\n\ndata: " + kAnswer + "\n\n"),
       kAnswer},
      {"server request with the answer's id first",
       http_reply(200, sse, "data: " + kPing + "\n\ndata: " + kAnswer + "\n\n"), kAnswer},
      {"media type in capitals, with parameters",
       http_reply(200, "TEXT/Event-Stream ; charset=UTF-8", "data: " + kAnswer + "\n\n"), kAnswer},
      {"another media type that merely starts alike",
       http_reply(200, "text/event-streams", kAnswer), kAnswer},
      {"batch: server request, then the answer",
       http_reply(200, "application/json", "[" + kPing + "," + kAnswer + "]"), kAnswer},
      {"batch without the answer",
       http_reply(200, "application/json",
                  "[" + kPing + R"(,{"jsonrpc":"2.0","id":2,"result":1}])"),
       "", MCPFailure::Protocol, 0,
       "MCP HTTP response had no JSON-RPC response matching the request id"},
      {"a server request instead of the answer", http_reply(200, "application/json", kPing), "",
       MCPFailure::Protocol, 0,
       "MCP HTTP response had no JSON-RPC response matching the request id"},
      {"only a server request on the stream", http_reply(200, sse, "data: " + kPing + "\n\n"), "",
       MCPFailure::Protocol, 0,
       "MCP SSE response had no JSON-RPC response matching the request id"},
      {"string id does not match", http_reply(200, sse, "data: {\"id\":\"1\"}\n\n"), "",
       MCPFailure::Protocol, 0,
       "MCP SSE response had no JSON-RPC response matching the request id"},
      // Bytes that are not UTF-8 fail the call only when they damage its answer.
      {"unreadable event not utf-8",
       http_reply(200, sse, "data: \xC0\xAF\n\ndata: " + kAnswer + "\n\n"), kAnswer},
      {"notification not utf-8",
       http_reply(200, sse,
                  "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{"
                  "\"level\":\"info\",\"data\":\"\xFF\xFE\"}}\n\ndata: " +
                      kAnswer + "\n\n"),
       kAnswer},
      {"server request not utf-8",
       http_reply(200, sse,
                  "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ro\xC3ts/list\"}\n\ndata: " +
                      kAnswer + "\n\n"),
       kAnswer},
      {"comment not utf-8", http_reply(200, sse, ": \xFF\ndata: " + kAnswer + "\n\n"), kAnswer},
      {"answer not utf-8",
       http_reply(200, sse, "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"\xE2\x82\"}\n\n"), "",
       MCPFailure::Protocol, 0, "MCP SSE response is not valid UTF-8"},
      {"202 to a request", http_reply(202, "", ""), "", MCPFailure::HttpStatus, 202,
       "MCP error (HTTP 202) for http://127.0.0.1:PORT/mcp: "},
      {"404 with the hint", http_reply(404, "text/plain", "nope"), "", MCPFailure::HttpStatus, 404,
       "MCP error (HTTP 404) for http://127.0.0.1:PORT/mcp: nope" + hint},
      {"500", http_reply(500, "text/plain", "boom"), "", MCPFailure::HttpStatus, 500,
       "MCP error (HTTP 500) for http://127.0.0.1:PORT/mcp: boom"},
      {"empty 200", http_reply(200, "", ""), "", MCPFailure::Protocol, 0,
       "MCP HTTP response JSON: ..."},
      {"number beyond double's range",
       http_reply(200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":1e400})"), "",
       MCPFailure::Protocol, 0, "MCP HTTP response JSON: ..."},
      {"closed mid-body",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"id\"",
       "", MCPFailure::Io, 0, "MCP HTTP request failed: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cut-off body needs a peer that closes right after sending; the other cases run on a
    // connection that stays open. The choice hangs on the case's name, so the name here and the
    // one in the table must be changed together.
    const bool closes = std::string(c.name) == "closed mid-body";
    WireServer server(closes ? WireServer::reply_and_close(c.reply) : replies({c.reply}));
    auto owned = orvane::test::open_session(server.url("/"), MCPClientConfig{});
    HttpTransport& session = *owned;
    if (c.result.empty()) {
      const MCPTransportError e = failure_of([&] { exchange(session, request()); });
      EXPECT_EQ(e.failure(), c.kind);
      EXPECT_EQ(e.status(), c.status);
      std::string expected = c.message;
      // The port is known only once the server is running, so the table cannot hold it. Messages
      // without the placeholder are left as they are.
      if (const auto at = expected.find("PORT"); at != std::string::npos)
        expected.replace(at, 4, std::to_string(server.port()));
      // The ending stands for text worded outside these tests, such as a parser's error. For "MCP
      // HTTP response JSON: ..." the last three characters are cut off and the real message must
      // start with what is left, its final space included.
      if (expected.size() > 3 && expected.ends_with("...")) {
        EXPECT_TRUE(std::string(e.what()).starts_with(expected.substr(0, expected.size() - 3)))
            << e.what();
      } else {
        EXPECT_EQ(e.what(), expected);
      }
    } else {
      EXPECT_EQ(exchange(session, request()), json::parse(c.result));
    }
  }
}

TEST(HttpTransport, SendsTheHeadersInOrderAndKeepsTheSessionId) {
  // One reply for each of the four sends below: a refused exchange, a good one, a notification,
  // and an exchange after reset(). The refusal already carries the session id, so this also shows
  // that an id is kept from a response with an error status.
  WireServer server(replies({
      http_reply(400, "text/plain", "first", "Mcp-Session-Id: s-1\r\n"),
      http_reply(200, "application/json", kAnswer),
      http_reply(202, "", ""),
      http_reply(200, "application/json", kAnswer),
  }));
  MCPClientConfig config;
  config.headers = {{"X-Static", "a"}};
  int provided = 0;
  // Returns a new value on each call, which makes visible how often it is asked. The four sends
  // get 1, 2, 3 and 4, the notification being the third, so a provider called once per session or
  // twice per request would break the numbers expected below.
  config.header_provider = [&] {
    ++provided;
    return std::vector<std::pair<std::string, std::string>>{
        {"X-Dynamic", std::to_string(provided)}};
  };
  auto owned = orvane::test::open_session(server.url("/api/"), config);
  HttpTransport& session = *owned;

  EXPECT_EQ(failure_of([&] { exchange(session, request()); }).status(), 400);
  // Set by hand because no handshake runs at this level. It takes effect from the next request on,
  // so the first request carries no version and the second one does.
  session.negotiated_version("2025-11-25");
  EXPECT_EQ(exchange(session, request()), json::parse(kAnswer));
  notify(session);
  session.reset();
  EXPECT_EQ(exchange(session, request()), json::parse(kAnswer));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[0].starts_with("POST /api/mcp HTTP/1.1\r\n")) << requests[0];
  const std::string fixed =
      "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
      "X-Static: a\r\n";
  // The expected text is contiguous, so it proves absence as well: with X-Dynamic directly after
  // X-Static there is no room for a session id or a version between them. The check of the last
  // request, after reset(), works the same way.
  EXPECT_NE(header_lines(requests[0]).find(fixed + "X-Dynamic: 1\r\n"), std::string::npos)
      << requests[0];
  EXPECT_NE(header_lines(requests[1])
                .find(fixed + "Mcp-Session-Id: s-1\r\nMCP-Protocol-Version: "
                              "2025-11-25\r\nX-Dynamic: 2\r\n"),
            std::string::npos)
      << requests[1];
  EXPECT_NE(requests[2].find("Mcp-Session-Id: s-1\r\n"), std::string::npos);
  EXPECT_NE(
      requests[2].find("\r\n\r\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}"),
      std::string::npos)
      << requests[2];
  EXPECT_NE(header_lines(requests[3]).find(fixed + "X-Dynamic: 4\r\n"), std::string::npos)
      << "reset drops the session id and the version: " << requests[3];
  for (const auto& r : requests) {
    EXPECT_EQ(r.find("User-Agent"), std::string::npos);
    EXPECT_EQ(r.find("Expect"), std::string::npos);
  }
  EXPECT_EQ(server.connections(), 1) << "one keep-alive connection";
  // The keys arrive in sorted order: request() writes jsonrpc before id, while the body starts
  // with id.
  EXPECT_NE(requests[3].find("\r\n\r\n{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"ping\""),
            std::string::npos)
      << "compact body";
}

// With OAuth on, every request of the session carries the token, the DELETE
// that ends it included.
TEST(HttpTransport, EveryRequestCarriesTheTokenTheDeleteIncluded) {
  WireServer server(
      replies({http_reply(200, "application/json", kAnswer, "Mcp-Session-Id: s-1\r\n"),
               http_reply(202, "", ""), http_reply(200, "", "")}));
  auto store = std::make_shared<orvane::mcp::InMemoryTokenStore>();
  orvane::mcp::OAuthTokens tokens;
  tokens.access_token = "held-token";
  // The token is stored under the same URL that the session is opened with, so it is found there
  // and need not be fetched first. The count of three requests below confirms this, as a token
  // request to this server would have been a fourth.
  store->save(server.url(), tokens);
  MCPClientConfig config;
  config.oauth.enabled = true;
  config.oauth.grant = orvane::mcp::OAuthGrant::ClientCredentials;
  config.oauth.client_id = "c";
  config.oauth.token_store = store;
  {
    auto owned = orvane::test::open_session(server.url(), config);
    HttpTransport& session = *owned;
    EXPECT_EQ(exchange(session, request()), json::parse(kAnswer));
    notify(session);
    // Sends the DELETE that takes the script's third reply. The requests are read after this scope
    // has closed, when the session is finished and the DELETE is among them.
    session.shutdown();
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[2].starts_with("DELETE /mcp HTTP/1.1\r\n")) << requests[2];
  for (const auto& r : requests) {
    EXPECT_NE(header_lines(r).find("Authorization: Bearer held-token\r\n"), std::string::npos) << r;
  }
  EXPECT_NE(requests[2].find("Mcp-Session-Id: s-1\r\n"), std::string::npos) << requests[2];
}

TEST(HttpTransport, NotificationStatuses) {
  // A 204 and a 200 with an empty event stream both pass as acceptance of a notification. The 409
  // throws, with a wording of its own that differs from the "MCP error (HTTP ...)" text used for a
  // failed request.
  WireServer server(replies({http_reply(204, "", ""), http_reply(200, "text/event-stream", ""),
                             http_reply(409, "text/plain", "busy")}));
  auto owned = orvane::test::open_session(server.url(), MCPClientConfig{});
  HttpTransport& session = *owned;
  notify(session);
  notify(session);
  const auto e = failure_of([&] { notify(session); });
  EXPECT_EQ(e.failure(), MCPFailure::HttpStatus);
  EXPECT_EQ(e.status(), 409);
  EXPECT_STREQ(e.what(), "MCP initialize notification returned HTTP 409: busy");
}

TEST(HttpTransport, BadHeadersAndSpentDeadlinesSendNothing) {
  WireServer server(replies({http_reply(200, "application/json", kAnswer)}));
  MCPClientConfig config;
  // The line break sits in the middle of the value. Constructing the transport with it succeeds;
  // the exchange is what throws. The exception is an invalid_argument and not a transport error,
  // so `failure_of` would let it pass and the test catches it by hand.
  config.headers = {{"X-Bad", "a\nb"}};
  HttpTransport bad(server.url(), config);
  try {
    exchange(bad, request());
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "MCP header contains CR/LF or an empty name");
  }

  auto owned = orvane::test::open_session(server.url(), MCPClientConfig{});
  HttpTransport& session = *owned;
  // Half a millisecond is less than one whole unit of a millisecond timer. The call must still end
  // as an elapsed deadline, and before anything is sent.
  const auto e = failure_of([&] { exchange(session, request(), clock_type::now() + 500us); });
  EXPECT_EQ(e.failure(), MCPFailure::Timeout);
  EXPECT_STREQ(e.what(), "MCP RPC deadline elapsed");
  // Gives a connection started in the background time to reach the server before the count is
  // read. Both transports point at this server, so the zero covers the bad header as well as the
  // short deadline.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpTransport, AnswerOnAStreamLeftOpenCompletesAtOnce) {
  WireServer server(replies({open_stream(": keep\n\ndata: " + kAnswer + "\n\n")}));
  MCPClientConfig config;
  // The client's timeout of 20 s and the script's hold of 10 s are both well above the 5 s allowed
  // below. A client that waited for either of them would therefore miss the bound and not pass by
  // chance.
  config.timeout_ms = 20000;
  auto owned = orvane::test::open_session(server.url(), config);
  HttpTransport& session = *owned;
  const auto start = clock_type::now();
  EXPECT_EQ(exchange(session, request()), json::parse(kAnswer));
  EXPECT_LT(clock_type::now() - start, 5s) << "must not wait for the stream's end";
}

TEST(HttpTransport, SilentServerEndsAtTheDeadlineTheTimeoutOrShutdown) {
  // The caller's deadline reads as that deadline whichever timer fires
  // first, also when the time left is not a whole number of milliseconds.
  for (const std::chrono::microseconds left : {200ms + 100us, 150ms + 900us, 100'000us}) {
    // An empty reply means that the server reads the request and stays silent, so the client's own
    // timers have to end the call. The first two durations, 200.1 ms and 150.9 ms, leave a
    // fraction of a millisecond that rounding could lose; the last is a whole 100 ms.
    WireServer server(replies({""}));
    auto owned = orvane::test::open_session(server.url(), MCPClientConfig{});
    HttpTransport& session = *owned;
    const auto e = failure_of([&] { exchange(session, request(), clock_type::now() + left); });
    EXPECT_EQ(e.failure(), MCPFailure::Timeout);
    EXPECT_STREQ(e.what(), "MCP RPC deadline elapsed");
  }
  {
    WireServer server(replies({""}));
    MCPClientConfig config;
    // With no deadline from the caller, the configured timeout ends the call. The kind is Timeout
    // as well, but the message is the general one for a failed request, so the two limits can be
    // told apart by their text.
    config.timeout_ms = 200;
    auto owned = orvane::test::open_session(server.url(), config);
    HttpTransport& session = *owned;
    const auto e = failure_of([&] { exchange(session, request()); });
    EXPECT_EQ(e.failure(), MCPFailure::Timeout);
    EXPECT_TRUE(std::string(e.what()).starts_with("MCP HTTP request failed: ")) << e.what();
  }
  {
    WireServer server(replies({""}));
    auto owned = orvane::test::open_session(server.url(), MCPClientConfig{});
    HttpTransport& session = *owned;
    auto token = std::make_shared<CancelToken>();
    // exchange() blocks this thread, so the cancellation has to come from another one. The 100 ms
    // let the request get under way first, so that a waiting call is cancelled and not one that
    // has yet to start.
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      token->cancel();
    });
    const auto e =
        failure_of([&] { exchange(session, request(), clock_type::time_point::max(), token); });
    canceller.join();
    EXPECT_EQ(e.failure(), MCPFailure::Cancelled);
    EXPECT_STREQ(e.what(), "MCP RPC cancelled");
  }
  {
    WireServer server(replies({""}));
    auto owned = orvane::test::open_session(server.url(), MCPClientConfig{});
    HttpTransport& session = *owned;
    std::thread stopper([&] {
      std::this_thread::sleep_for(100ms);
      session.shutdown();
    });
    // The silent server would hold the connection for up to 10 s, so the 5 s bound shows that
    // shutdown() itself ended the wait. The two calls after it check that a session stays closed:
    // an exchange and a notification both fail with Closed and do not open it again.
    const auto start = clock_type::now();
    const auto e = failure_of([&] { exchange(session, request()); });
    stopper.join();
    EXPECT_EQ(e.failure(), MCPFailure::Closed);
    EXPECT_STREQ(e.what(), "MCP client has been shut down");
    EXPECT_LT(clock_type::now() - start, 5s);
    EXPECT_EQ(failure_of([&] { exchange(session, request()); }).failure(), MCPFailure::Closed);
    EXPECT_EQ(failure_of([&] { notify(session); }).failure(), MCPFailure::Closed);
  }
}

TEST(HttpTransport, BodyLimitsBoundAJsonBodyWholeAndAnEventStreamPerEvent) {
  // 16 MiB is 16777216 bytes, the figure in the message expected below. The value has to stay
  // equal to the transport's own limit, or the cases no longer sit just beyond it.
  const std::size_t limit = 16 * 1024 * 1024;
  // A long call: more progress than the body limit, in events of 1 MiB.
  std::string progress;
  const std::string padding(1024 * 1024, 'p');
  // Each round adds an event of 1 MiB plus its JSON frame, and the loop runs until the text
  // exceeds 17 MiB. After 16 rounds it is still short of that by nearly 1 MiB, so it stops after
  // 17. The stream as a whole is then above the limit, while each event in it is far below.
  while (progress.size() <= limit + 1024 * 1024) {
    progress += R"(data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"p":")" +
                padding + "\"}}\n\n";
  }
  struct Case {
    const char* name;
    std::string reply;
    bool answered;
    MCPFailure kind = MCPFailure::Io;
    std::string message = {};
  };
  // The two refused cases go over by the smallest amount a quoted string allows: 16777216
  // characters and two quotes make 16777218 bytes. The first case passes although it is longer
  // than either, because an event stream is measured event by event and not as a whole.
  const Case cases[] = {
      {"stream longer than the body limit",
       http_reply(200, "text/event-stream", progress + "data: " + kAnswer + "\n\n"), true},
      {"one event over the event limit",
       http_reply(200, "text/event-stream", "data: \"" + std::string(limit, 'e') + "\"\n\n"), false,
       MCPFailure::Protocol, "MCP SSE response exceeds the event size limit"},
      {"json body over the body limit",
       http_reply(200, "application/json", "\"" + std::string(limit, 'j') + "\""), false,
       MCPFailure::Protocol, "MCP HTTP JSON response body exceeds 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireServer server(replies({c.reply}));
    auto owned = orvane::test::open_session(server.url(), MCPClientConfig{});
    HttpTransport& session = *owned;
    if (c.answered) {
      EXPECT_EQ(exchange(session, request()), json::parse(kAnswer));
      continue;
    }
    const auto e = failure_of([&] { exchange(session, request()); });
    EXPECT_EQ(e.failure(), c.kind);
    EXPECT_EQ(e.what(), c.message);
  }
}

TEST(HttpTransport, SessionIdsOutsideVisibleAsciiFailTheCallAndAreNeverStored) {
  // `shown` has two uses: it is the text the error message must quote, and when empty it marks an
  // id that is accepted. Both the choice of path and the final header check read it that way.
  struct Case {
    const char* name;
    std::string session_id;
    std::string shown;  // as the message names it; empty when the id is accepted
  };
  // Accepted ids are made of the bytes 0x21 to 0x7e, whose two ends, '!' and '~', stand in the
  // first case, and are at most 1024 bytes long. In the message other bytes appear as \x and two
  // hex digits, except that a space is shown as it is. A backslash is doubled, so a backslash
  // followed by byte 2 reads as two backslashes and \x02 and cannot be mistaken for an escape. An
  // id of 1025 bytes is cut to its first 128 and "...".
  const Case cases[] = {
      {"visible ascii", "!az~", ""},
      {"1 KiB", std::string(1024, 's'), ""},
      {"space", "a b", "a b"},
      {"tab", "a\tb", "a\\x09b"},
      {"control byte", "a\001b", "a\\x01b"},
      {"escape sequence", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"carriage return", "a\rb", "a\\x0db"},
      {"delete", "a\177b", "a\\x7fb"},
      {"utf-8", "caf\xc3\xa9", "caf\\xc3\\xa9"},
      {"backslash is quoted", "a\\\x02", "a\\\\\\x02"},
      {"over 1 KiB", std::string(1025, 's'), std::string(128, 's') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireServer server(replies(
        {http_reply(200, "application/json", kAnswer, "Mcp-Session-Id: " + c.session_id + "\r\n"),
         http_reply(200, "application/json", kAnswer)}));
    auto owned = orvane::test::open_session(server.url(), MCPClientConfig{});
    HttpTransport& session = *owned;
    if (c.shown.empty()) {
      EXPECT_EQ(exchange(session, request()), json::parse(kAnswer));
    } else {
      const auto e = failure_of([&] { exchange(session, request()); });
      EXPECT_EQ(e.failure(), MCPFailure::Protocol);
      EXPECT_EQ(std::string(e.what()), "MCP HTTP response carries an invalid Mcp-Session-Id (" +
                                           std::to_string(c.session_id.size()) + " bytes): \"" +
                                           c.shown + "\"");
    }
    EXPECT_EQ(exchange(session, request()), json::parse(kAnswer)) << "the session stays usable";
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The second reply sets no session id, so a header in the second request can only come from
    // what was stored after the first. One comparison covers both outcomes: the header must be
    // there for an accepted id and absent for a refused one.
    EXPECT_EQ(header_lines(requests[1]).find("Mcp-Session-Id: " + c.session_id + "\r\n") !=
                  std::string::npos,
              c.shown.empty())
        << requests[1];
  }
}

// ---- Through the protocol session ----

std::shared_ptr<ProtocolSession> protocol_session(const std::string& url,
                                                  MCPClientConfig config = {}) {
  return std::make_shared<ProtocolSession>(orvane::test::open_session(url, std::move(config)));
}

TEST(HttpProtocolSession, StrayAnswerNeverReachesAnotherSessionsCall) {
  // Every answer is sent again a moment later, after the response was
  // complete, on the connection that the next request (of either session)
  // may reuse.
  HostileServer server([](const Request& request) {
    const std::string answer = HostileServer::result(request, request.message["params"]);
    // The copy bears the id of the request just answered but a result that no call expects, so if
    // it were taken for an answer the comparison with the call's params would fail.
    const std::string stray = http_reply(
        200, "application/json",
        json{{"jsonrpc", "2.0"}, {"id", request.message["id"]}, {"result", {{"who", "stray"}}}}
            .dump(),
        "Connection: close\r\n");
    return Reply{answer, stray};
  });
  const std::vector<std::shared_ptr<ProtocolSession>> sessions = {protocol_session(server.url()),
                                                                  protocol_session(server.url())};
  // Calls 1 and 3 may meet the stray copy of the other session's answer on
  // a reused connection; calls 2 and 4 are the next ones of the same session.
  const int order[] = {0, 1, 1, 0, 0};
  std::vector<bool> answered;
  for (std::size_t call = 0; call < std::size(order); ++call) {
    const int who = order[call];
    // `call` makes the params different for each call, so an echo meant for an earlier call of the
    // same session is noticed too, and not just one meant for the other session.
    json params = {{"who", who}, {"call", call}};
    try {
      // Two outcomes are allowed: the call's own params, or a protocol error because the ids
      // differ. Which one occurs depends on whether the connection was reused, so the test does
      // not insist on either for calls 1 and 3. A wrong result would fail here.
      EXPECT_EQ(sessions[who]->rpc_call("echo", params), params) << "call " << call;
      answered.push_back(true);
    } catch (const MCPTransportError& e) {
      // Ids alone cannot keep a reused connection's stray answer out, but
      // they make it fail this call only.
      EXPECT_EQ(e.failure(), MCPFailure::Protocol) << e.what();
      EXPECT_STREQ(e.what(), "MCP JSON-RPC response id does not match the request");
      answered.push_back(false);
    }
    std::this_thread::sleep_for(150ms);  // the stray answer arrives meanwhile
  }
  // These three must succeed: call 0 has no earlier answer to meet, and calls 2 and 4 follow a
  // call of their own session, which may have used up the stray one.
  EXPECT_TRUE(answered[0]);
  EXPECT_TRUE(answered[2]) << "the session that met a stray answer goes on";
  EXPECT_TRUE(answered[4]);
}

TEST(HttpProtocolSession, MalformedAnswerFailsItsCallOnlyAndKeepsTheSession) {
  struct Case {
    const char* name;
    json answer;  // "ID" is replaced by the request's id
    std::string message;
  };
  const Case cases[] = {
      {"neither result nor error",
       {{"jsonrpc", "2.0"}, {"id", "ID"}},
       "MCP JSON-RPC response must contain exactly one of result or error"},
      {"another id",
       {{"jsonrpc", "2.0"}, {"id", -1}, {"result", 1}},
       "MCP JSON-RPC response id does not match the request"},
      {"not JSON-RPC 2.0",
       {{"jsonrpc", "1.0"}, {"id", "ID"}, {"result", 1}},
       "MCP JSON-RPC response is not a JSON-RPC 2.0 object"},
      {"malformed error",
       {{"jsonrpc", "2.0"}, {"id", "ID"}, {"error", "no"}},
       "MCP JSON-RPC error must contain integer code and string message"},
  };
  std::vector<json> bad_answers;
  for (const Case& c : cases) bad_answers.push_back(c.answer);
  std::atomic<std::size_t> calls{0};
  HostileServer server([&](const Request& request) {
    if (request.method() == "initialize")
      return Reply{HostileServer::initialize_result(request, "s-1")};
    if (request.is_notification()) return Reply{HostileServer::accepted()};
    // Even calls get a bad answer and odd ones a good one: call 0 takes entry 0, call 1 is good,
    // call 2 takes entry 1, and so on up to call 6 with entry 3. The loop below makes two calls
    // per case and so stays in step. The handshake returns earlier and is not counted.
    const std::size_t call = calls++;
    // Every bad answer is followed by a good one.
    if (call % 2 == 1 || call / 2 >= bad_answers.size())
      return Reply{HostileServer::result(request, "good")};
    json answer = bad_answers[call / 2];
    // The session chooses its ids as it goes, so the table can hold just a marker. The case with
    // the id -1 has no marker and keeps its mismatch.
    if (answer["id"] == "ID") answer["id"] = request.message["id"];
    return Reply{http_reply(200, "application/json", answer.dump())};
  });
  auto session = protocol_session(server.url());
  ASSERT_TRUE(session->initialize("test"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = failure_of([&] { session->rpc_call("ping", json::object()); });
    EXPECT_EQ(e.failure(), MCPFailure::Protocol);
    EXPECT_EQ(e.what(), c.message);
    EXPECT_EQ(session->rpc_call("ping", json::object()), "good");
  }
  const auto requests = server.requests();
  // Two requests for the handshake and two for each of the 4 cases make 10. An extra one would
  // mean that a malformed answer had led to a repeated call or a new handshake. The loop then
  // starts at index 2, behind the handshake, and checks that the session id and version stayed the
  // same.
  ASSERT_EQ(requests.size(), 2 + 2 * std::size(cases));
  for (std::size_t i = 2; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method(), "ping");
    EXPECT_EQ(requests[i].header("Mcp-Session-Id"), "s-1");
    EXPECT_EQ(requests[i].header("MCP-Protocol-Version"), "2025-11-25");
  }
  EXPECT_TRUE(session->is_initialized());
}

TEST(HttpProtocolSession, NotFoundInASessionOpensANewSessionAndRetriesOnce) {
  const std::string endpoint_hint = "the server has no MCP endpoint at this path";
  // In the first round the server forgets "s-1" and serves the next session; in the second it
  // answers 404 in the new session too, so the renewed call fails as well. That second 404 must
  // reach the caller and not start another renewal.
  for (const bool server_keeps_forgetting : {false, true}) {
    SCOPED_TRACE(server_keeps_forgetting ? "session lost again" : "session lost once");
    std::atomic<int> sessions{0};
    HostileServer server([&](const Request& request) {
      if (request.method() == "initialize")
        return Reply{HostileServer::initialize_result(request, "s-" + std::to_string(++sessions))};
      if (request.is_notification()) return Reply{HostileServer::accepted()};
      if (request.header("Mcp-Session-Id") == "s-1" || server_keeps_forgetting)
        return Reply{http_reply(404, "text/plain", "gone")};
      // The result is the session id the call came with, so the "s-2" expected below proves that
      // the answer was given in the new session.
      return Reply{HostileServer::result(request, request.header("Mcp-Session-Id"))};
    });
    auto session = protocol_session(server.url());
    ASSERT_TRUE(session->initialize("renewing-client"));
    if (server_keeps_forgetting) {
      const auto e = failure_of([&] { session->rpc_call("ping", json::object()); });
      EXPECT_EQ(e.failure(), MCPFailure::HttpStatus);
      EXPECT_EQ(e.status(), 404);
      // A 404 from the bare transport carries advice about the configured URL, as the reply table
      // above expects. Here the endpoint has already completed a handshake, so that advice would
      // mislead and must be absent.
      EXPECT_EQ(std::string(e.what()).find(endpoint_hint), std::string::npos) << e.what();
    } else {
      EXPECT_EQ(session->rpc_call("ping", json::object()), "s-2");
      EXPECT_EQ(session->rpc_call("ping", json::object()), "s-2");
    }
    // initialize, notification, the call (404); then the same again, once.
    const auto requests = server.requests();
    // An assertion and not an expectation, because the checks below index the first six entries.
    ASSERT_GE(requests.size(), 6u);
    const char* methods[] = {"initialize", "notifications/initialized", "ping",
                             "initialize", "notifications/initialized", "ping"};
    const char* session_ids[] = {"", "s-1", "s-1", "", "s-2", "s-2"};
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(requests[i].method(), methods[i]) << i;
      EXPECT_EQ(requests[i].header("Mcp-Session-Id"), session_ids[i]) << i;
    }
    EXPECT_EQ(requests[3].header("MCP-Protocol-Version"), "") << "a new handshake starts afresh";
    EXPECT_EQ(requests[3].message["params"]["clientInfo"]["name"], "renewing-client");
    // When the session is lost once, the second ping goes straight out in "s-2" and is the seventh
    // request. When it is lost again the test makes one call, and nothing may follow its
    // repetition.
    EXPECT_EQ(requests.size(), server_keeps_forgetting ? 6u : 7u);
    // The repeated call is a new JSON-RPC request with a new id, so a late answer to the first
    // attempt would not match it.
    EXPECT_NE(requests[5].message["id"], requests[2].message["id"]);
  }
}

// Runs `call` on a context of its own and cancels it (terminal) through its
// cancellation slot once `after` has passed.
template <class Call>
MCPTransportError cancelled_through_the_slot(Call call, std::chrono::milliseconds after) {
  // Everything runs on this thread: the coroutine and the timer share the context, so emit() does
  // not run at the same time as the call it cancels, which matters because a cancellation signal
  // does no locking. run() returns when both are finished, so get() finds the future ready. The
  // signal is a local that outlives the call for the same reason. If the call ends early, run()
  // still lasts until the timer fires.
  asio::io_context context;
  asio::cancellation_signal signal;
  auto future = asio::co_spawn(context, call(),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  asio::steady_timer timer(context, after);
  timer.async_wait([&](std::error_code) { signal.emit(asio::cancellation_type::terminal); });
  context.run();
  return failure_of([&] { future.get(); });
}

// A call's POST runs from the awaiting coroutine's executor, here a pool of
// threads: every call gets its own answer, and a shutdown ends those still
// waiting with Closed.
TEST(HttpProtocolSession, CallsAwaitedOnAPoolOfThreadsGetTheirOwnAnswers) {
  constexpr int coroutines = 8, calls_each = 25;
  std::atomic<bool> silent{false};
  HostileServer server([&](const Request& request) {
    if (silent) return Reply{""};
    // The answer is the number the call sent, so a caller can tell its own answer from that of
    // another call running at the same time.
    return Reply{HostileServer::result(request, request.message["params"]["n"])};
  });
  auto session = protocol_session(server.url());
  asio::thread_pool pool(4);
  std::atomic<int> right{0}, wrong{0}, closed{0};
  // Starts eight detached coroutines, each making `count` calls one after another. They hold
  // references to the session and the counters, so the pool must be joined before those go out of
  // scope.
  const auto calls = [&](int first, int count) {
    for (int c = 0; c < coroutines; ++c) {
      asio::co_spawn(
          pool,
          [&session, &right, &wrong, &closed, c, first,
           count]() -> asio::awaitable<void, asio::any_io_executor> {
            for (int i = 0; i < count; ++i) {
              // Gives each call its own number: with 25 calls each, coroutine 2 sends 50 to 74.
              // The first round covers 0 to 199 and the second, with `first` at 100000, covers
              // 100000 to 100007, so the two do not overlap.
              const int n = first + c * count + i;
              json params = {{"n", n}};
              try {
                const json answer = co_await session->rpc_call_async(
                    "echo", std::move(params), clock_type::time_point::max(), nullptr);
                // An answer with another number and a transport error other than Closed both count
                // as wrong. Closed has a counter of its own because the second round expects it.
                ++(answer == json(n) ? right : wrong);
              } catch (const MCPTransportError& e) {
                ++(e.failure() == MCPFailure::Closed ? closed : wrong);
              }
            }
          },
          asio::detached);
    }
  };
  calls(0, calls_each);
  // Waits at most 10 s for the 200 calls. Wrong outcomes count towards the total, so a failing run
  // ends early and does not use up the whole time.
  for (int i = 0; i < 1000 && right + wrong < coroutines * calls_each; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(right, coroutines * calls_each);
  EXPECT_EQ(wrong, 0);

  // Set after the first round has been counted, so that none of its calls meets the silence. The
  // eight calls that follow get no answer.
  silent = true;
  calls(100000, 1);
  // Waits until the server has recorded 208 requests, the 200 answered ones and the 8 silent ones.
  // The shutdown then meets calls whose request has been sent and which are waiting for the
  // answer, which is the state to be tested.
  for (int i = 0; i < 500 && server.requests().size() < coroutines * calls_each + coroutines; ++i)
    std::this_thread::sleep_for(10ms);
  session->shutdown();
  // Returns when the coroutines have ended, so the counters are final when they are read below. It
  // also depends on shutdown() having released the waiting calls, since nothing else would end
  // them.
  pool.join();
  EXPECT_EQ(closed, coroutines);
  EXPECT_EQ(wrong, 0);
}

TEST(HttpProtocolSession, CancellingTheAwaitingCoroutineReadsAsCancelled) {
  // The first request is never answered; later ones are.
  std::atomic<int> seen{0};
  HostileServer server([&](const Request& request) {
    if (seen++ == 0) return Reply{""};
    return Reply{HostileServer::result(request, "later")};
  });
  auto session = protocol_session(server.url());
  // The token argument is null here, so the coroutine's cancellation slot is the one way to stop
  // the call. It must read just like a cancelled token: the same kind and the same message as in
  // the transport test above.
  const auto e = cancelled_through_the_slot(
      [&] {
        return session->rpc_call_async("ping", json::object(), clock_type::time_point::max(),
                                       nullptr);
      },
      100ms);
  EXPECT_EQ(e.failure(), MCPFailure::Cancelled);
  EXPECT_STREQ(e.what(), "MCP RPC cancelled");
  EXPECT_EQ(session->rpc_call("ping", json::object()), "later") << "the session stays open";
}

}  // namespace

namespace {

// ---- The two-way session over exact bytes ----

// The call's stream first carries a server request that reuses the call's own id, then only a
// priming event (an id and "retry: 500") before the server ends it; the answer comes on the GET
// that resumes the stream. Cases: which "Last-Event-ID" the resumption carries, and the wait
// before it.
TEST(HttpTwoWay, AStreamEndedAfterItsPrimingEventIsResumedForTheAnswer) {
  // Taken by the handler for each request after "initialize", and by the test when it reads the
  // measured wait.
  std::mutex mutex;
  json call_id;
  std::optional<clock_type::time_point> stream_ended;
  std::optional<clock_type::duration> waited;
  HostileServer server([&](const Request& request) {
    if (request.method() == "initialize")
      return Reply{HostileServer::initialize_result(request, "s-1")};
    std::lock_guard lock(mutex);
    if (request.method() == "GET") {
      // Measured before the event id is checked, so the wait is known even if the resumption is
      // refused. A wrong or missing id gets a 400 and no answer, which makes the call below fail.
      if (stream_ended) waited = clock_type::now() - *stream_ended;
      if (request.header("Last-Event-ID") != "ev-1")
        return Reply{http_reply(400, "text/plain", "wrong event id")};
      // The answer bears the id of the original call although it arrives on another request,
      // because the GET continues that call's stream.
      const json answer = {{"jsonrpc", "2.0"}, {"id", call_id}, {"result", {{"resumed", true}}}};
      return Reply{
          http_reply(200, "text/event-stream", "id: ev-2\ndata: " + answer.dump() + "\n\n")};
    }
    if (request.is_notification() || !request.message.contains("method"))
      return Reply{HostileServer::accepted()};  // notifications, and our answers
    call_id = request.message["id"];
    const json same_id = {{"jsonrpc", "2.0"}, {"id", call_id}, {"method", "ping"}};
    // Taken just before the reply is handed over, so the measured wait also includes the time
    // needed to send the stream.
    stream_ended = clock_type::now();
    // The second event has an empty data line: it holds no message and just sets the resumption
    // point, "ev-1", and the delay of 500 ms. With it the stream ends, and the call is still
    // unanswered.
    return Reply{http_reply(200, "text/event-stream",
                            "data: " + same_id.dump() + "\n\nid: ev-1\nretry: 500\ndata:\n\n")};
  });
  auto session = protocol_session(server.url());
  ASSERT_TRUE(session->initialize("resuming-client"));
  EXPECT_EQ(session->rpc_call("tools/list", json::object()), json({{"resumed", true}}));
  {
    // The block releases the mutex before the polling below. The handler needs it to take further
    // requests, the answer to the ping among them, and would stall if it were still held.
    std::lock_guard lock(mutex);
    ASSERT_TRUE(waited);
    // 50 ms below the 500 ms the server asked for, which leaves some slack for the timers.
    EXPECT_GE(*waited, 450ms) << "the stream's retry delay is honoured";
  }
  // The server's ping with the call's id was answered as a ping, not taken for the answer.
  const auto answered = [&] {
    for (const Request& request : server.requests()) {
      // An empty result under the call's id can only be our reply to the ping, since the call
      // itself was sent with a method and no result. Requests without a JSON object, such as the
      // GET, are skipped first because value() needs an object.
      if (request.message.is_object() && request.message.value("id", json()) == call_id &&
          request.message.value("result", json()) == json::object())
        return true;
    }
    return false;
  };
  // The reply to the ping travels in a POST of its own and may arrive after rpc_call() has
  // returned, so it is polled for up to 5 s.
  const auto until = clock_type::now() + 5s;
  while (!answered() && clock_type::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(answered());
}

// A call's event stream carries a thousand server requests: their answers go
// out over a few requests in flight, the rest queued, so the server sees every
// answer over a handful of connections instead of one connection each.
TEST(HttpTwoWay, AnswersToAFloodOfServerRequestsGoOutFewAtATime) {
  constexpr int pings = 1000;
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  HostileServer server([&](const Request& request) {
    if (request.method() == "initialize")
      return Reply{HostileServer::initialize_result(request, "s-1")};
    if (request.is_notification()) return Reply{HostileServer::accepted()};
    if (!request.message.contains("method")) {
      // One of our answers: held a moment, so that answers sent at once overlap here.
      const int now = ++in_flight;
      // Raises the maximum without a lock. When another thread gets in first, the failed exchange
      // loads the new value into `seen` and the loop tests again. With `now` at 3 and `seen` at 2,
      // a rival's 4 makes 3 > 4 false, and the larger value stays.
      for (int seen = most_in_flight.load(); now > seen;) {
        if (most_in_flight.compare_exchange_weak(seen, now)) break;
      }
      std::this_thread::sleep_for(1ms);
      // Lowered before the reply is returned, so the server's count spans less time than the
      // client's request does and cannot overstate how many the client has in flight.
      --in_flight;
      return Reply{HostileServer::accepted()};
    }
    std::string events;
    for (int n = 1; n <= pings; ++n) {
      const json ping = {
          {"jsonrpc", "2.0"}, {"id", "ping-" + std::to_string(n)}, {"method", "ping"}};
      events += "data: " + ping.dump() + "\n\n";
    }
    // Comes after the thousand pings in the same body, so the client has read the whole flood by
    // the time the call returns, while many of its replies may still be queued. That is why they
    // are polled for below.
    const json answer = {{"jsonrpc", "2.0"}, {"id", request.message["id"]}, {"result", "done"}};
    return Reply{http_reply(200, "text/event-stream", events + "data: " + answer.dump() + "\n\n")};
  });
  auto session = protocol_session(server.url());
  EXPECT_EQ(session->rpc_call("tools/list", json::object()), "done");
  std::vector<std::string> answered;
  const auto until = clock_type::now() + 30s;
  while (clock_type::now() < until) {
    // requests() returns the whole record again, so the list is rebuilt in each round; adding to
    // it would count earlier answers twice.
    answered.clear();
    for (const Request& request : server.requests()) {
      if (request.message.is_object() && !request.message.contains("method") &&
          request.message.value("result", json()) == json::object())
        answered.push_back(request.message["id"].get<std::string>());
    }
    if (answered.size() >= static_cast<std::size_t>(pings)) break;
    std::this_thread::sleep_for(20ms);
  }
  // The polling stops at a thousand or more, so this equality catches a ping answered twice as
  // well as answers still missing after 30 s.
  ASSERT_EQ(answered.size(), static_cast<std::size_t>(pings));
  // Taken from the queue in the order the requests came: an answer arrives a few places away
  // from its own at most (as many as there are requests in flight, and as the server's threads
  // record them out of turn).
  const auto window = 4 * static_cast<std::ptrdiff_t>(HttpTransport::max_posts_in_flight);
  for (int n = 1; n <= pings; ++n) {
    const auto at = std::find(answered.begin(), answered.end(), "ping-" + std::to_string(n));
    ASSERT_NE(at, answered.end()) << n;
    // ping-n belongs at index n - 1. If ping-10 is found at index 12, it is |12 - 9| = 3 places
    // away from its own.
    EXPECT_LE(std::abs((at - answered.begin()) - (n - 1)), window) << n;
  }
  EXPECT_LE(most_in_flight.load(), static_cast<int>(HttpTransport::max_posts_in_flight));
  // The two extra connections leave room beside the answering POSTs, for instance for the one that
  // carries the call's stream.
  EXPECT_LE(server.connections(), static_cast<int>(HttpTransport::max_posts_in_flight) + 2);
  session->shutdown();
}

}  // namespace
