// When a keep-alive connection may carry the next request: never after a response framing the
// engine refused, never when bytes or an end arrived while it was idle, and not for ever.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/transport/engine_mode.hpp"
#include "tests/transport/fetch.hpp"
#include "tests/transport/wire_server.hpp"
#include "transport/transport.hpp"

namespace vesk::transport::test {
namespace {

struct DisputedCase {
  const char* name;
  std::string reply;
  std::string body;  // what libcurl frames, delivered before the failure
};

TEST(TransportReuse, ConnectionAfterARefusedLengthIsNotReused) {
  const std::vector<DisputedCase> cases = {
      {"unequal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5, 11\r\n\r\nhello world", "hello"},
      {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", "hello"},
      {"zero first", "HTTP/1.1 200 OK\r\nContent-Length: 0, 5\r\n\r\nhello", ""},
  };
  Transport transport{engine_options()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps every connection open and believes its own head.
    WireServer server([&c](WireServer::Connection& connection) {
      for (std::string request; !(request = connection.read_request()).empty();)
        connection.send(request.starts_with("GET /disputed ")
                            ? c.reply
                            : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    const Fetched disputed = fetch(transport, get(server.url("/disputed")));
    EXPECT_EQ(disputed.outcome.status, Status::Failed);
    EXPECT_EQ(disputed.outcome.failure, FailureKind::Truncated) << disputed.outcome.message;
    EXPECT_EQ(disputed.outcome.message,
              "body delimited only by connection close is not a normal end");
    EXPECT_EQ(disputed.body, c.body);

    const Fetched next = fetch(transport, get(server.url("/next")));
    EXPECT_EQ(next.outcome.status, Status::Ok) << next.outcome.message;
    EXPECT_EQ(next.body, "ok");
    EXPECT_FALSE(next.outcome.reused_connection);
    EXPECT_EQ(server.connections(), 2);
  }
}

using namespace std::chrono_literals;

// Bytes that arrive on an idle connection answer no request; a connection carrying them would
// hand them to the next request as its response.
TEST(TransportReuse, ConnectionThatReceivedBytesWhileIdleIsNotReused) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray";
  struct IdleCase {
    const char* name;
    std::function<void(WireServer::Connection&)> after_first;
  };
  const std::vector<IdleCase> cases = {
      {"a second answer a moment later",
       [&](WireServer::Connection& c) {
         std::this_thread::sleep_for(30ms);
         c.send(stray);
       }},
      {"excess bytes right behind the answer", [&](WireServer::Connection& c) { c.send(stray); }},
      {"closed while idle", nullptr},
  };
  Transport transport{engine_options()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireServer server([&](WireServer::Connection& connection) {
      if (connection.read_request().empty()) return;
      connection.send(ok);
      if (!c.after_first) return;  // the script's end closes the connection
      c.after_first(connection);
      while (!connection.read_request().empty()) connection.send(ok);
    });
    ASSERT_EQ(fetch(transport, get(server.url())).body, "ok");
    std::this_thread::sleep_for(150ms);
    const Fetched next = fetch(transport, get(server.url()));
    EXPECT_EQ(next.outcome.status, Status::Ok) << next.outcome.message;
    EXPECT_EQ(next.body, "ok");
    EXPECT_FALSE(next.outcome.reused_connection);
    EXPECT_EQ(next.outcome.refused_resends, 0u);
    EXPECT_EQ(server.connections(), 2);
  }
}

// An untouched idle connection is still reused.
TEST(TransportReuse, QuietIdleConnectionIsReused) {
  Transport transport{engine_options()};
  WireServer server(WireServer::keep_alive("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  for (int i = 0; i < 3; ++i) {
    const Fetched fetched = fetch(transport, get(server.url()));
    EXPECT_EQ(fetched.body, "ok");
    EXPECT_EQ(fetched.outcome.reused_connection, i > 0);
  }
  EXPECT_EQ(server.connections(), 1);
}

// Idle connections are closed after the idle limit, or at once on request.
TEST(TransportReuse, IdleConnectionsAreClosed) {
  for (const bool on_request : {false, true}) {
    SCOPED_TRACE(on_request ? "on request" : "after the idle limit");
    TransportOptions options;
    options.idle_connection_seconds = on_request ? 600 : 1;
    Transport transport(engine_options(options));
    // -1 while the server waits, then whether the client closed within the limit.
    std::atomic<int> closed_by_client{-1};
    WireServer server([&](WireServer::Connection& c) {
      if (c.read_request().empty()) return;
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      closed_by_client = c.wait_for_close(4s) ? 1 : 0;
    });
    ASSERT_EQ(fetch(transport, get(server.url())).body, "ok");
    if (on_request) {
      transport.close_idle_connections();
    } else if (on_caller_executor) {
      // No timer keeps the executor busy there: the first request after the limit closes it.
      std::this_thread::sleep_for(1200ms);
      WireServer next(WireServer::keep_alive("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
      EXPECT_EQ(fetch(transport, get(next.url())).body, "ok");
    }
    for (int i = 0; i < 60 && closed_by_client == -1; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(closed_by_client, 1);
    // The engine goes on with new connections.
    WireServer again(WireServer::keep_alive("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    EXPECT_EQ(fetch(transport, get(again.url())).body, "ok");
  }
}

}  // namespace
}  // namespace vesk::transport::test
