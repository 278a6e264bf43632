// The streamable-HTTP session against a loopback peer that records every
// request and answers with exact bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/run_sync.hpp"
#include "mcp/http/http_session.hpp"
#include "tests/transport/wire_server.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::json;
using orvane::async::run_sync;
using orvane::graph::CancelToken;
using orvane::mcp::MCPClientConfig;
using orvane::mcp::MCPFailure;
using orvane::mcp::MCPTransportError;
using orvane::mcp::detail::HttpSession;
using vesk::transport::test::WireServer;
using clock_type = std::chrono::steady_clock;

std::string http_reply(int status, const std::string& content_type, const std::string& body,
                       const std::string& extra_headers = "") {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  if (!content_type.empty()) reply += "Content-Type: " + content_type + "\r\n";
  return reply + extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// A chunked event stream that the server never ends.
std::string open_stream(const std::string& events) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", events.size());
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
         "chunked\r\n\r\n" +
         std::string(size) + "\r\n" + events + "\r\n";
}

const std::string kAnswer = R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})";

json request(int id = 1) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}, {"params", json::object()}};
}

json exchange(HttpSession& session, json message,
              clock_type::time_point deadline = clock_type::time_point::max(),
              std::shared_ptr<CancelToken> token = nullptr) {
  return run_sync<json>(session.exchange(std::move(message), deadline, std::move(token)));
}

asio::awaitable<json, asio::any_io_executor> notify_initialized(HttpSession& session) {
  json message = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  co_await session.notify(std::move(message));
  co_return json();
}

void notify(HttpSession& session) { run_sync<json>(notify_initialized(session)); }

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
  return request.substr(0, request.find("\r\n\r\n") + 2);
}

struct ReplyCase {
  const char* name;
  std::string reply;
  std::string result;  // compact JSON of the expected result, or empty
  MCPFailure kind = MCPFailure::Io;
  int status = 0;
  std::string message;  // expected message, or its start when it ends in "..."
};

TEST(HttpSession, ReadsJsonAndEventStreamAnswersAndWordsEveryFailure) {
  const std::string sse = "text/event-stream";
  const std::string hint =
      " \xE2\x80\x94 the server has no MCP endpoint at this path. Check the configured URL (a "
      "trailing '/mcp' is added automatically, so pass the server base like 'http://host:8000' "
      "or the full 'http://host:8000/mcp').";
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
      {"string id does not match", http_reply(200, sse, "data: {\"id\":\"1\"}\n\n"), "",
       MCPFailure::Protocol, 0,
       "MCP SSE response had no JSON-RPC response matching the request id"},
      {"invalid utf-8", http_reply(200, sse, "data: \xC0\xAF\n\ndata: " + kAnswer + "\n\n"), "",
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
    const bool closes = std::string(c.name) == "closed mid-body";
    WireServer server(closes ? WireServer::reply_and_close(c.reply) : replies({c.reply}));
    HttpSession session(server.url("/"), MCPClientConfig{});
    if (c.result.empty()) {
      const MCPTransportError e = failure_of([&] { exchange(session, request()); });
      EXPECT_EQ(e.failure(), c.kind);
      EXPECT_EQ(e.status(), c.status);
      std::string expected = c.message;
      if (const auto at = expected.find("PORT"); at != std::string::npos)
        expected.replace(at, 4, std::to_string(server.port()));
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

TEST(HttpSession, SendsTheHeadersInOrderAndKeepsTheSessionId) {
  WireServer server(replies({
      http_reply(400, "text/plain", "first", "Mcp-Session-Id: s-1\r\n"),
      http_reply(200, "application/json", kAnswer),
      http_reply(202, "", ""),
      http_reply(200, "application/json", kAnswer),
  }));
  MCPClientConfig config;
  config.headers = {{"X-Static", "a"}};
  int provided = 0;
  config.header_provider = [&] {
    ++provided;
    return std::vector<std::pair<std::string, std::string>>{
        {"X-Dynamic", std::to_string(provided)}};
  };
  HttpSession session(server.url("/api/"), config);

  EXPECT_EQ(failure_of([&] { exchange(session, request()); }).status(), 400);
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
  EXPECT_NE(requests[3].find("\r\n\r\n{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"ping\""),
            std::string::npos)
      << "compact body";
}

TEST(HttpSession, NotificationStatuses) {
  WireServer server(replies({http_reply(204, "", ""), http_reply(200, "text/event-stream", ""),
                             http_reply(409, "text/plain", "busy")}));
  HttpSession session(server.url(), MCPClientConfig{});
  notify(session);
  notify(session);
  const auto e = failure_of([&] { notify(session); });
  EXPECT_EQ(e.failure(), MCPFailure::HttpStatus);
  EXPECT_EQ(e.status(), 409);
  EXPECT_STREQ(e.what(), "MCP initialize notification returned HTTP 409: busy");
}

TEST(HttpSession, BadHeadersAndSpentDeadlinesSendNothing) {
  WireServer server(replies({http_reply(200, "application/json", kAnswer)}));
  MCPClientConfig config;
  config.headers = {{"X-Bad", "a\nb"}};
  HttpSession bad(server.url(), config);
  try {
    exchange(bad, request());
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "MCP header contains CR/LF or an empty name");
  }

  HttpSession session(server.url(), MCPClientConfig{});
  const auto e = failure_of([&] { exchange(session, request(), clock_type::now() + 500us); });
  EXPECT_EQ(e.failure(), MCPFailure::Timeout);
  EXPECT_STREQ(e.what(), "MCP RPC deadline elapsed");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpSession, AnswerOnAStreamLeftOpenCompletesAtOnce) {
  WireServer server(replies({open_stream(": keep\n\ndata: " + kAnswer + "\n\n")}));
  MCPClientConfig config;
  config.timeout_ms = 20000;
  HttpSession session(server.url(), config);
  const auto start = clock_type::now();
  EXPECT_EQ(exchange(session, request()), json::parse(kAnswer));
  EXPECT_LT(clock_type::now() - start, 5s) << "must not wait for the stream's end";
}

TEST(HttpSession, SilentServerEndsAtTheDeadlineTheTimeoutOrShutdown) {
  {
    WireServer server(replies({""}));
    HttpSession session(server.url(), MCPClientConfig{});
    const auto e = failure_of([&] { exchange(session, request(), clock_type::now() + 200ms); });
    EXPECT_EQ(e.failure(), MCPFailure::Timeout);
  }
  {
    WireServer server(replies({""}));
    MCPClientConfig config;
    config.timeout_ms = 200;
    HttpSession session(server.url(), config);
    const auto e = failure_of([&] { exchange(session, request()); });
    EXPECT_EQ(e.failure(), MCPFailure::Timeout);
    EXPECT_TRUE(std::string(e.what()).starts_with("MCP HTTP request failed: ")) << e.what();
  }
  {
    WireServer server(replies({""}));
    HttpSession session(server.url(), MCPClientConfig{});
    auto token = std::make_shared<CancelToken>();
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
    HttpSession session(server.url(), MCPClientConfig{});
    std::thread stopper([&] {
      std::this_thread::sleep_for(100ms);
      session.shutdown();
    });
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

TEST(HttpSession, BodyOverTheLimitFails) {
  const std::string huge(16 * 1024 * 1024 + 16, 'x');
  WireServer server(replies({http_reply(200, "application/json", huge)}));
  HttpSession session(server.url(), MCPClientConfig{});
  const auto e = failure_of([&] { exchange(session, request()); });
  EXPECT_EQ(e.failure(), MCPFailure::Io);
  EXPECT_TRUE(std::string(e.what()).starts_with("MCP HTTP request failed: ")) << e.what();
}

}  // namespace
