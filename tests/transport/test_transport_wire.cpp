// Exchanges with loopback peers that send exact bytes.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "tests/transport/engine_mode.hpp"
#include "tests/transport/fetch.hpp"
#include "tests/transport/wire_server.hpp"
#include "transport/transport.hpp"

namespace vesk::transport::test {
namespace {

using namespace std::chrono_literals;

struct FramingCase {
  const char* name;
  const char* method;
  std::string reply;
  Status status;
  FailureKind failure;
  BodyFraming framing;
  int http_status;
  std::string body;
};

class WireTest : public ::testing::Test {
 protected:
  Transport transport{engine_options()};
};

const std::string truncated_message = "body delimited only by connection close is not a normal end";

TEST_F(WireTest, FramingAndCompletionFollowTheHead) {
  const std::vector<FramingCase> cases = {
      {"content-length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", Status::Ok,
       FailureKind::None, BodyFraming::ContentLength, 200, "hello"},
      {"repeated equal lengths", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello",
       Status::Ok, FailureKind::None, BodyFraming::ContentLength, 200, "hello"},
      {"two length headers", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\nhello", Status::Ok,
       FailureKind::None, BodyFraming::ContentLength, 200, "hello"},
      {"unequal lengths", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello",
       Status::Failed, FailureKind::Truncated, BodyFraming::CloseDelimited, 200, "hello"},
      {"signed length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", Status::Failed,
       FailureKind::Truncated, BodyFraming::CloseDelimited, 200, "hello"},
      {"nineteen digits", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000005\r\n\r\nhello", Status::Failed,
       FailureKind::Truncated, BodyFraming::CloseDelimited, 200, ""},
      // The head is chunked; libcurl then refuses the gzip coding it did not ask for (code 61).
      {"chunked last", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       Status::Failed, FailureKind::Other, BodyFraming::Chunked, 200, ""},
      {"upper-case chunked", "GET",
       "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", Status::Ok,
       FailureKind::None, BodyFraming::Chunked, 200, "hello"},
      {"chunked not last", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nhello", Status::Failed,
       FailureKind::Truncated, BodyFraming::CloseDelimited, 200, ""},
      {"head with length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", Status::Ok,
       FailureKind::None, BodyFraming::None, 200, ""},
      {"no content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", Status::Ok, FailureKind::None,
       BodyFraming::None, 204, ""},
      {"not modified", "GET", "HTTP/1.1 304 Not Modified\r\n\r\n", Status::Ok, FailureKind::None,
       BodyFraming::None, 304, ""},
      {"http/1.0 without length", "GET", "HTTP/1.0 200 OK\r\n\r\nhello", Status::Failed,
       FailureKind::Truncated, BodyFraming::CloseDelimited, 200, "hello"},
      {"short body", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", Status::Failed,
       FailureKind::Truncated, BodyFraming::ContentLength, 200, "hello"},
      {"nothing at all", "GET", "", Status::Failed, FailureKind::Receive, BodyFraming::None, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireServer server(WireServer::reply_and_close(c.reply));
    HttpRequest request = get(server.url());
    request.method = c.method;
    const Fetched got = fetch(transport, request);
    EXPECT_EQ(got.outcome.status, c.status) << got.outcome.message;
    EXPECT_EQ(got.outcome.failure, c.failure) << got.outcome.message;
    EXPECT_EQ(got.outcome.http_status, c.http_status);
    if (c.failure == FailureKind::Truncated && got.outcome.curl_code == 0) {
      EXPECT_EQ(got.outcome.message, truncated_message);
    }
    if (c.http_status != 0) {
      ASSERT_EQ(got.heads.size(), 1u);
      EXPECT_EQ(got.heads[0].framing, c.framing);
      EXPECT_EQ(got.heads[0].status, c.http_status);
      EXPECT_TRUE(got.outcome.head_received);
      EXPECT_EQ(got.outcome.stage, Stage::Responding);
    } else {
      EXPECT_TRUE(got.heads.empty());
    }
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body);
    }
  }
}

TEST_F(WireTest, InterimHeadIsDroppedAndFoldedLinesJoin) {
  WireServer server(
      WireServer::reply_and_close("HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
                                  "HTTP/1.1 200 OK\r\nX-Fold: first\r\n \t second  "
                                  "\r\nX-Empty:\r\nContent-Length: 2\r\n\r\nok"));
  const Fetched got = fetch(transport, get(server.url()));
  ASSERT_EQ(got.outcome.status, Status::Ok) << got.outcome.message;
  ASSERT_EQ(got.heads.size(), 1u);
  const ResponseHead& head = got.heads[0];
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.version, HttpVersion::Http1_1);
  ASSERT_EQ(head.headers.size(), 3u);
  EXPECT_EQ(head.headers[0].name, "x-fold");
  EXPECT_EQ(head.headers[0].value, "first second");
  EXPECT_EQ(head.headers[1].name, "x-empty");
  EXPECT_EQ(head.headers[1].value, "");
  EXPECT_EQ(head.headers[2].name, "content-length");
  EXPECT_EQ(got.outcome.http_version, HttpVersion::Http1_1);
}

TEST(WireHeadLimit, CountsEveryHeadLineIncludingInterimHeads) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string final_head =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: 0123456789\r\n\r\n";
  const std::uint64_t exact = interim.size() + final_head.size();
  struct LimitCase {
    std::uint64_t limit;
    Status status;
    FailureKind failure;
  };
  for (const LimitCase c : {LimitCase{exact, Status::Ok, FailureKind::None},
                            LimitCase{exact - 1, Status::Failed, FailureKind::HeadTooLarge},
                            LimitCase{0, Status::Failed, FailureKind::HeadTooLarge}}) {
    SCOPED_TRACE(c.limit);
    TransportOptions options;
    options.max_header_bytes = c.limit;
    Transport transport(engine_options(options));
    WireServer server(WireServer::reply_and_close(interim + final_head + "ok"));
    const Fetched got = fetch(transport, get(server.url()));
    EXPECT_EQ(got.outcome.status, c.status) << got.outcome.message;
    EXPECT_EQ(got.outcome.failure, c.failure) << got.outcome.message;
    EXPECT_EQ(got.heads.size(), c.status == Status::Ok ? 1u : 0u);
  }
}

TEST(WireHeadLimit, ARequestLimitReplacesTheEngineLimit) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: 0123456789\r\n\r\nok";
  const std::uint64_t head_size = reply.size() - 2;
  struct LimitCase {
    std::uint64_t engine_limit;
    std::uint64_t request_limit;
    Status status;
  };
  for (const LimitCase c :
       {LimitCase{head_size - 1, head_size, Status::Ok},
        LimitCase{head_size, head_size - 1, Status::Failed}, LimitCase{head_size, 0, Status::Ok}}) {
    SCOPED_TRACE(c.request_limit);
    TransportOptions options;
    options.max_header_bytes = c.engine_limit;
    Transport transport(engine_options(options));
    WireServer server(WireServer::reply_and_close(reply));
    HttpRequest request = get(server.url());
    request.max_header_bytes = c.request_limit;
    const Fetched got = fetch(transport, request);
    EXPECT_EQ(got.outcome.status, c.status) << got.outcome.message;
    if (c.status != Status::Ok) {
      EXPECT_EQ(got.outcome.failure, FailureKind::HeadTooLarge);
    }
  }
}

// With a limit above libcurl's own, a head that never ends is cut off by
// libcurl itself; that too is a head too large, whatever code it ends with.
TEST(WireHeadLimit, EndlessHeadBeyondLibcurlsOwnLimit) {
  struct EndlessCase {
    const char* name;
    std::string start;
    std::string repeat;  // sent again and again until the client stops reading
  };
  const std::vector<EndlessCase> cases = {
      {"many header lines", "HTTP/1.1 200 OK\r\n", "X-Pad: " + std::string(1000, 'p') + "\r\n"},
      {"one endless header line", "HTTP/1.1 200 OK\r\nX-Long: ", std::string(4096, 'p')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions options;
    options.max_header_bytes = 1ull << 30;
    Transport transport(engine_options(options));
    std::atomic<std::size_t> sent{0};
    WireServer server([&](WireServer::Connection& connection) {
      if (connection.read_request().empty()) return;
      connection.send(c.start);
      // Bounded: libcurl gives up long before 64 MiB.
      while (sent < (64u << 20) && !connection.stopping() && connection.send(c.repeat))
        sent += c.repeat.size();
    });
    const Fetched got = fetch(transport, get(server.url()));
    EXPECT_EQ(got.outcome.status, Status::Failed);
    EXPECT_EQ(got.outcome.failure, FailureKind::HeadTooLarge)
        << got.outcome.curl_code << " " << got.outcome.message;
    EXPECT_TRUE(got.heads.empty());
    EXPECT_FALSE(got.outcome.head_received);
  }
}

TEST(WireHeadLimit, ResetInsideAHeadIsAReceiveFailure) {
  TransportOptions options;
  options.max_header_bytes = 1ull << 30;
  Transport transport(engine_options(options));
  WireServer server([](WireServer::Connection& connection) {
    if (connection.read_request().empty()) return;
    connection.send("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(1000, 'p') + "\r\n");
    std::this_thread::sleep_for(50ms);
    connection.reset_on_close();
  });
  const Fetched got = fetch(transport, get(server.url()));
  EXPECT_EQ(got.outcome.curl_code, 56);
  EXPECT_EQ(got.outcome.failure, FailureKind::Receive) << got.outcome.message;
}

TEST_F(WireTest, RequestBytesCarryOnlyWhatTheCallerGave) {
  WireServer server(WireServer::keep_alive("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  HttpRequest plain = get(server.url("/plain"));
  plain.headers = {{"X-Empty", ""}, {"X-Given", "v"}};
  ASSERT_EQ(fetch(transport, plain).outcome.status, Status::Ok);

  HttpRequest accept = get(server.url("/accept"));
  accept.headers = {{"accept", "text/event-stream"}};
  ASSERT_EQ(fetch(transport, accept).outcome.status, Status::Ok);

  HttpRequest post = get(server.url("/post"));
  post.method = "POST";
  post.body = std::string("a\0b", 3);
  const Fetched posted = fetch(transport, post);
  ASSERT_EQ(posted.outcome.status, Status::Ok);
  EXPECT_EQ(posted.outcome.bytes_sent, 3u);
  EXPECT_TRUE(posted.outcome.reused_connection);

  HttpRequest custom = get(server.url("/custom"));
  custom.method = "GETX";
  ASSERT_EQ(fetch(transport, custom).outcome.status, Status::Ok);

  HttpRequest put = get(server.url("/put"));
  put.method = "PUT";
  ASSERT_EQ(fetch(transport, put).outcome.status, Status::Ok);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  for (const auto& request : requests) {
    EXPECT_EQ(lower(request).find("user-agent:"), std::string::npos) << request;
    EXPECT_EQ(lower(request).find("expect:"), std::string::npos) << request;
    EXPECT_EQ(lower(request).find("content-type:"), std::string::npos) << request;
  }
  EXPECT_NE(requests[0].find("\r\nX-Empty:"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\r\nX-Given: v\r\n"), std::string::npos);
  EXPECT_EQ(lower(requests[0]).find("accept:"), std::string::npos);
  EXPECT_NE(requests[1].find("\r\naccept: text/event-stream\r\n"), std::string::npos)
      << requests[1];
  EXPECT_TRUE(requests[2].starts_with("POST /post HTTP/1.1\r\n")) << requests[2];
  EXPECT_NE(requests[2].find("\r\nContent-Length: 3\r\n"), std::string::npos);
  EXPECT_TRUE(requests[2].ends_with(std::string("\r\n\r\na\0b", 7)));
  EXPECT_TRUE(requests[3].starts_with("GETX /custom HTTP/1.1\r\n")) << requests[3];
  EXPECT_TRUE(requests[4].starts_with("PUT /put HTTP/1.1\r\n")) << requests[4];
  EXPECT_NE(requests[4].find("\r\nContent-Length: 0\r\n"), std::string::npos) << requests[4];
}

TEST_F(WireTest, SetupErrorsNeverReachTheNetwork) {
  WireServer server(WireServer::keep_alive("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  struct SetupCase {
    const char* name;
    std::string method;
    std::string url;
    std::vector<Header> headers;
    std::string body;
    VersionPolicy version;
    FailureKind failure;
    int code;
    const char* message;
  };
  const std::string url = server.url();
  const std::vector<SetupCase> cases = {
      {"not a url",
       "GET",
       "not a url",
       {},
       "",
       VersionPolicy::Auto,
       FailureKind::Other,
       0,
       "invalid URL"},
      {"control byte in url",
       "GET",
       url + "a\r\nX: y",
       {},
       "",
       VersionPolicy::Auto,
       FailureKind::Other,
       0,
       "invalid URL"},
      {"get with body",
       "GET",
       url,
       {},
       "x",
       VersionPolicy::Auto,
       FailureKind::Other,
       0,
       "GET and HEAD requests cannot carry a body"},
      {"lower-case head with body",
       "head",
       url,
       {},
       "x",
       VersionPolicy::Auto,
       FailureKind::Other,
       0,
       "GET and HEAD requests cannot carry a body"},
      {"http3 only over http",
       "GET",
       url,
       {},
       "",
       VersionPolicy::Http3Only,
       FailureKind::Protocol,
       1,
       "HTTP/3-only requires HTTPS"},
      {"line break in header value",
       "GET",
       url,
       {{"X-A", "1\r\nX-Injected: 2"}},
       "",
       VersionPolicy::Auto,
       FailureKind::Other,
       0,
       "invalid request header"},
      {"line break in header name",
       "GET",
       url,
       {{"X-A\r\nX-Injected", "2"}},
       "",
       VersionPolicy::Auto,
       FailureKind::Other,
       0,
       "invalid request header"},
      {"colon in header name",
       "GET",
       url,
       {{"X-A: 1\r\n", ""}},
       "",
       VersionPolicy::Auto,
       FailureKind::Other,
       0,
       "invalid request header"},
      {"empty header name",
       "GET",
       url,
       {{"", "v"}},
       "",
       VersionPolicy::Auto,
       FailureKind::Other,
       0,
       "invalid request header"},
      {"nul in header value",
       "GET",
       url,
       {{"X-A", std::string("a\0b", 3)}},
       "",
       VersionPolicy::Auto,
       FailureKind::Other,
       0,
       "invalid request header"},
      {"request line in method",
       "GET / HTTP/1.1\r\nX:",
       url,
       {},
       "",
       VersionPolicy::Auto,
       FailureKind::Other,
       0,
       "invalid request method"},
      {"empty method",
       "",
       url,
       {},
       "",
       VersionPolicy::Auto,
       FailureKind::Other,
       0,
       "invalid request method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.method = c.method;
    request.url = c.url;
    request.headers = c.headers;
    request.body = c.body;
    request.version = c.version;
    const Fetched got = fetch(transport, request);
    EXPECT_EQ(got.outcome.status, Status::Failed);
    EXPECT_EQ(got.outcome.failure, c.failure);
    EXPECT_EQ(got.outcome.curl_code, c.code);
    EXPECT_EQ(got.outcome.message, c.message);
    EXPECT_EQ(got.outcome.stage, Stage::None);
    EXPECT_EQ(got.outcome.http_status, 0);
    EXPECT_TRUE(got.heads.empty());
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(WireTest, UnsupportedSchemeFailsAsProtocol) {
  const Fetched got = fetch(transport, get("ftp://127.0.0.1:1/x"));
  EXPECT_EQ(got.outcome.status, Status::Failed);
  EXPECT_EQ(got.outcome.failure, FailureKind::Protocol);
  EXPECT_EQ(got.outcome.curl_code, 1);
}

TEST_F(WireTest, ConnectionRefusedIsAConnectFailure) {
  int port;
  {
    WireServer closed(WireServer::silent());
    port = closed.port();
  }
  const Fetched got = fetch(transport, get("http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_EQ(got.outcome.failure, FailureKind::Connect);
  EXPECT_EQ(got.outcome.curl_code, 7);
}

TEST_F(WireTest, Ipv6LiteralWorks) {
  WireServer server(WireServer::reply_and_close("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6"),
                    true);
  const Fetched got = fetch(transport, get(server.url()));
  EXPECT_EQ(got.outcome.status, Status::Ok) << got.outcome.message;
  EXPECT_EQ(got.body, "v6");
}

TEST_F(WireTest, RefusedResendOnADeadReusedConnection) {
  // First request answered with keep-alive; the second is read and the connection dropped.
  WireServer server([](WireServer::Connection& c) {
    if (c.read_request().empty()) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    c.read_request();
  });
  ASSERT_EQ(fetch(transport, get(server.url())).outcome.status, Status::Ok);
  const Fetched second = fetch(transport, get(server.url()));
  EXPECT_EQ(second.outcome.status, Status::Failed);
  EXPECT_EQ(second.outcome.failure, FailureKind::ResendRefused) << second.outcome.message;
  EXPECT_EQ(second.outcome.curl_code, 42);
  EXPECT_EQ(second.outcome.refused_resends, 1u);
  EXPECT_TRUE(second.outcome.reused_connection);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(WireTest, CallbackExceptionsFailTheRequest) {
  WireServer server(WireServer::keep_alive("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
  for (bool in_head : {true, false}) {
    Callbacks callbacks;
    if (in_head)
      callbacks.on_head = [](const ResponseHead&) { throw std::runtime_error("head"); };
    else
      callbacks.on_data = [](std::string_view) -> bool { throw std::runtime_error("data"); };
    Operation operation = transport.start(bounded(get(server.url())), std::move(callbacks));
    const Outcome outcome = operation.join();
    EXPECT_EQ(outcome.status, Status::Failed);
    EXPECT_EQ(outcome.failure, FailureKind::CallbackFailed);
    EXPECT_EQ(outcome.curl_code, 23);
  }
  // A throwing completion handler is swallowed.
  Callbacks callbacks;
  callbacks.on_complete = [](const Outcome&) { throw std::runtime_error("complete"); };
  Operation operation = transport.start(bounded(get(server.url())), std::move(callbacks));
  EXPECT_EQ(operation.join().status, Status::Ok);
}

TEST_F(WireTest, PauseOnEveryChunkLosesAndRepeatsNothing) {
  // A slow chunked body: every chunk is refused once and taken after resume().
  std::string expected;
  for (int i = 0; i < 30; ++i)
    expected += "chunk-" + std::to_string(i) + std::string(200 + i, 'a' + i % 26) + ";";
  WireServer server([&expected](WireServer::Connection& c) {
    if (c.read_request().empty()) return;
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (std::size_t at = 0; at < expected.size(); at += 300) {
      const std::string piece = expected.substr(at, 300);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      c.send(size + piece + "\r\n");
      std::this_thread::sleep_for(2ms);
    }
    c.send("0\r\n\r\n");
  });
  // Every chunk is refused once: the odd calls refuse, the even ones take the repeat.
  const PausedFetch got = fetch_with_pauses(
      transport, get(server.url()), [](int call) { return call % 2 == 1; }, 1ms);
  EXPECT_EQ(got.outcome.status, Status::Ok) << got.outcome.message;
  EXPECT_EQ(got.body, expected);
  EXPECT_GE(got.pauses, 2);
  EXPECT_EQ(got.repeats_matched, got.pauses);
}

TEST_F(WireTest, DeadlineWhilePausedCompletesAndTheEngineGoesOn) {
  WireServer server([](WireServer::Connection& c) {
    if (c.read_request().empty()) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    c.send(std::string(100000, 'x'));
    c.wait_for_close(5s);
  });
  Callbacks callbacks;
  callbacks.on_data = [](std::string_view) { return false; };
  HttpRequest request = get(server.url());
  request.deadline = std::chrono::steady_clock::now() + 200ms;
  Operation operation = transport.start(request, std::move(callbacks));
  const Outcome outcome = operation.join();
  EXPECT_EQ(outcome.status, Status::TimedOut);
  EXPECT_EQ(outcome.message, "deadline exceeded");
  EXPECT_TRUE(outcome.head_received);

  WireServer next(WireServer::reply_and_close("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  EXPECT_EQ(fetch(transport, get(next.url())).outcome.status, Status::Ok);
}

TEST_F(WireTest, DeadlinesBeforeAndDuringTheExchange) {
  WireServer server(WireServer::silent());
  HttpRequest past = get(server.url());
  past.deadline = std::chrono::steady_clock::now() - 1ms;
  Outcome outcome = transport.start(past, {}).join();
  EXPECT_EQ(outcome.status, Status::TimedOut);
  EXPECT_EQ(outcome.message, "deadline exceeded before start");

  HttpRequest soon = get(server.url());
  soon.deadline = std::chrono::steady_clock::now() + 100ms;
  outcome = transport.start(soon, {}).join();
  EXPECT_EQ(outcome.status, Status::TimedOut);
  EXPECT_EQ(outcome.message, "deadline exceeded");
  EXPECT_EQ(outcome.failure, FailureKind::None);
  EXPECT_GE(outcome.stage, Stage::Connected);
}

// One engine timer serves all deadlines. Started latest-deadline first, each silent request still
// ends at its own deadline, never before it and in deadline order; a request answered before its
// earlier deadline leaves the later ones to time out all the same.
TEST_F(WireTest, EachRequestEndsAtItsOwnDeadline) {
  WireServer silent(WireServer::silent());
  WireServer answering(WireServer::keep_alive("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  const auto start = std::chrono::steady_clock::now();
  auto order = std::make_shared<std::vector<int>>();
  auto mutex = std::make_shared<std::mutex>();
  std::vector<Operation> operations;
  const std::vector<std::chrono::milliseconds> offsets = {1200ms, 900ms, 600ms};
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    HttpRequest request = get(silent.url());
    request.deadline = start + offsets[i];
    Callbacks callbacks;
    callbacks.on_complete = [order, mutex, i](const Outcome&) {
      std::lock_guard lock(*mutex);
      order->push_back(static_cast<int>(i));
    };
    operations.push_back(transport.start(request, std::move(callbacks)));
  }
  HttpRequest answered = get(answering.url());
  answered.deadline = start + 300ms;  // room for a slow (sanitized) build to answer in time
  EXPECT_EQ(transport.start(answered, {}).join().status, Status::Ok);
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const Outcome outcome = operations[i].join();
    EXPECT_EQ(outcome.status, Status::TimedOut);
    EXPECT_EQ(outcome.message, "deadline exceeded");
    EXPECT_GE(std::chrono::steady_clock::now() - start, offsets[i]);
  }
  EXPECT_EQ(*order, (std::vector<int>{2, 1, 0}));
}

TEST_F(WireTest, HandleMovesCancelsAndJoins) {
  WireServer silent(WireServer::silent());
  EXPECT_EQ(Operation().join().message, "join() on an empty handle");

  auto completions = std::make_shared<std::vector<Outcome>>();
  auto recorder = [completions](int) {
    Callbacks callbacks;
    callbacks.on_complete = [completions](const Outcome& outcome) {
      completions->push_back(outcome);
    };
    return callbacks;
  };
  // Destroying the only handle cancels.
  { Operation dropped = transport.start(bounded(get(silent.url())), recorder(0)); }
  // Move-assignment cancels the request previously held by the target.
  Operation first = transport.start(bounded(get(silent.url())), recorder(1));
  Operation second = transport.start(bounded(get(silent.url()), 300ms), recorder(2));
  Operation keep = std::move(first);
  EXPECT_EQ(first.join().failure, FailureKind::Usage);
  keep = std::move(second);
  const Outcome timed = keep.join();
  EXPECT_EQ(timed.status, Status::TimedOut);
  ASSERT_EQ(completions->size(), 3u);
  EXPECT_EQ((*completions)[0].status, Status::Cancelled);
  EXPECT_EQ((*completions)[0].message, "cancelled");
  EXPECT_EQ((*completions)[1].message, "cancelled");
  EXPECT_EQ((*completions)[2].message, "deadline exceeded");
  // Joining again gives the same outcome.
  EXPECT_EQ(keep.join().message, "deadline exceeded");
}

TEST_F(WireTest, DetachedRequestRunsToCompletion) {
  WireServer server(WireServer::reply_and_close("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  // Shared: a detached request that outlives a failed wait still completes into it.
  auto finished = std::make_shared<std::promise<Outcome>>();
  Callbacks callbacks;
  callbacks.on_complete = [finished](const Outcome& outcome) { finished->set_value(outcome); };
  auto future = finished->get_future();
  transport.start(bounded(get(server.url())), std::move(callbacks)).detach();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get().status, Status::Ok);
}

TEST_F(WireTest, JoinOnAnIoThreadIsRefused) {
  WireServer server(WireServer::keep_alive("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  Operation finished = transport.start(bounded(get(server.url())), {});
  ASSERT_EQ(finished.join().status, Status::Ok);
  auto inside = std::make_shared<Outcome>();
  Callbacks callbacks;
  callbacks.on_complete = [&finished, inside](const Outcome&) {
    // On an executor the callbacks run where the caller's executor does, no I/O thread.
    EXPECT_NE(on_io_thread(), on_caller_executor);
    *inside = finished.join();
  };
  transport.start(bounded(get(server.url())), std::move(callbacks)).join();
  EXPECT_EQ(inside->failure, FailureKind::Usage);
  EXPECT_EQ(inside->message, on_caller_executor ? "join() called where the engine's executor runs"
                                                : "join() called from an I/O thread");
  EXPECT_FALSE(on_io_thread());
}

thread_local bool starting_here = false;

// A request started from on_complete begins in that engine turn, yet never completes before
// start() has returned, even when it fails at once: its starter may hold a lock across start().
// Refused connections and setup errors end a request inside its first libcurl call.
TEST(WireEngine, ARequestStartedFromACallbackNeverCompletesInsideStart) {
  Transport transport(engine_options());
  WireServer server(WireServer::reply_and_close("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  int refused_port;
  {
    WireServer closed(WireServer::silent());
    refused_port = closed.port();
  }
  struct Chain {
    int left = 6;
    int inside_start = 0;
    std::vector<Outcome> outcomes;
    std::promise<void> done;
  };
  auto chain = std::make_shared<Chain>();
  std::function<void()> next = [&transport, &next, chain, refused_port, &server] {
    Callbacks callbacks;
    callbacks.on_complete = [chain, &next](const Outcome& outcome) {
      if (starting_here) ++chain->inside_start;
      chain->outcomes.push_back(outcome);
      if (--chain->left == 0)
        chain->done.set_value();
      else
        next();
    };
    // In turn: a refused connection, a served request, a setup error.
    const int kind = chain->left % 3;
    HttpRequest request = kind == 0 ? get("http://127.0.0.1:" + std::to_string(refused_port) + "/")
                          : kind == 1 ? get("not a url")
                                      : get(server.url());
    starting_here = true;
    transport.start(bounded(std::move(request)), std::move(callbacks)).detach();
    starting_here = false;
  };
  next();
  auto done = chain->done.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(chain->inside_start, 0);
  ASSERT_EQ(chain->outcomes.size(), 6u);
  EXPECT_EQ(chain->outcomes[0].failure, FailureKind::Connect);
  EXPECT_EQ(chain->outcomes[1].status, Status::Ok);
  EXPECT_EQ(chain->outcomes[2].message, "invalid URL");
}

TEST(WireEngine, CancellationRacingCompletionCompletesOnce) {
  TransportOptions options;
  options.io_thread_count = 2;
  Transport transport(engine_options(options));
  WireServer server(WireServer::keep_alive("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  auto completions = std::make_shared<std::atomic<int>>(0);
  int ok = 0, cancelled = 0;
  for (int i = 0; i < 200; ++i) {
    Callbacks callbacks;
    callbacks.on_complete = [completions](const Outcome&) { ++*completions; };
    Operation operation = transport.start(bounded(get(server.url())), std::move(callbacks));
    if (i % 3) std::this_thread::sleep_for(std::chrono::microseconds(i * 3));
    operation.cancel();
    const Outcome outcome = operation.join();
    operation.cancel();
    (outcome.status == Status::Ok ? ok : cancelled)++;
    ASSERT_TRUE(outcome.status == Status::Ok || outcome.message == "cancelled") << outcome.message;
  }
  EXPECT_EQ(*completions, 200);
  EXPECT_EQ(ok + cancelled, 200);
}

TEST(WireEngine, ShutdownCancelsUnfinishedRequests) {
  WireServer server(WireServer::silent());
  Operation operation;
  {
    TransportOptions options;
    options.io_thread_count = 0;
    Transport transport(engine_options(options));
    EXPECT_EQ(transport.io_threads(), on_caller_executor ? 0u : 1u);
    operation = transport.start(get(server.url()), {});
    std::this_thread::sleep_for(50ms);
  }
  const Outcome outcome = operation.join();
  EXPECT_EQ(outcome.status, Status::Cancelled);
  EXPECT_EQ(outcome.message, "transport shutdown");
  operation.cancel();  // the engine is gone: nothing happens
  operation.resume();
}

TEST(WireEngine, DestroyingTheTransportInsideACallbackReturnsAtOnce) {
  WireServer fast(WireServer::reply_and_close("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  WireServer silent(WireServer::silent());
  auto transport =
      std::make_shared<std::unique_ptr<Transport>>(std::make_unique<Transport>(engine_options()));
  Operation pending = (*transport)->start(get(silent.url()), {});
  std::promise<std::chrono::nanoseconds> destroyed;
  Callbacks callbacks;
  callbacks.on_complete = [transport, &destroyed](const Outcome&) {
    const auto before = std::chrono::steady_clock::now();
    transport->reset();
    destroyed.set_value(std::chrono::steady_clock::now() - before);
  };
  Operation trigger = (*transport)->start(bounded(get(fast.url())), std::move(callbacks));
  auto took = destroyed.get_future();
  ASSERT_EQ(took.wait_for(10s), std::future_status::ready);
  EXPECT_LT(took.get(), 1s);
  const Outcome outcome = pending.join();
  EXPECT_EQ(outcome.message, "transport shutdown");
  EXPECT_EQ(trigger.join().status, Status::Ok);
  // Let the detached shutdown finish joining the engine's threads before the process moves on.
  std::this_thread::sleep_for(100ms);
}

TEST(WireEngine, RuntimeInfoDescribesTheLinkedLibrary) {
  Transport transport(engine_options());
  const RuntimeInfo info = transport.runtime_info();
  EXPECT_FALSE(info.curl_version.empty());
  EXPECT_TRUE(info.http2);
}

TEST(WireEngine, EnumerationValuesAreFixed) {
  EXPECT_EQ(static_cast<int>(Status::Failed), 3);
  EXPECT_EQ(static_cast<int>(FailureKind::Other), 12);
  EXPECT_EQ(static_cast<int>(FailureKind::ResendRefused), 8);
  EXPECT_EQ(static_cast<int>(HttpVersion::Http3), 4);
  EXPECT_EQ(static_cast<int>(BodyFraming::Stream), 4);
  EXPECT_EQ(static_cast<int>(VersionPolicy::Http3Only), 4);
  EXPECT_EQ(static_cast<int>(Stage::Responding), 4);
}

}  // namespace
}  // namespace vesk::transport::test
