// A connection whose response framing the engine refused is never reused:
// libcurl reads some Content-Length values that the engine rejects ("5, 11",
// "+5") and would otherwise hand the connection to the next request with the
// rest of the disputed body still unread.

#include <gtest/gtest.h>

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
  Transport transport{TransportOptions{}};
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

}  // namespace
}  // namespace vesk::transport::test
