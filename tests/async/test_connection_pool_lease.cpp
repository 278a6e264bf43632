// The shared engine's keep-alive connections live while a lease does, and close with the last one.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "interfaces/async_http.hpp"
#include "tests/async/post_runner.hpp"
#include "tests/transport/wire_server.hpp"

namespace orvane::async::test {
namespace {

using namespace std::chrono_literals;
using vesk::transport::test::WireServer;

TEST(ConnectionPoolLease, IdleConnectionsCloseWithTheLastLease) {
  // -1 while the server waits, then whether the client closed the connection within the limit.
  std::atomic<int> closed{-1};
  WireServer server([&closed](WireServer::Connection& c) {
    if (c.read_request().empty()) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    closed = c.wait_for_close(5s) ? 1 : 0;
  });
  std::optional<ConnectionPoolLease> first(std::in_place), second(std::in_place);
  const Result posted = run_call([&server](asio::any_io_executor executor) {
    return async_post(std::move(executor), "127.0.0.1", std::to_string(server.port()), "/mcp", "{}",
                      {}, false, RequestOptions{});
  });
  ASSERT_TRUE(posted.response) << "the call failed";
  first.reset();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(closed, -1) << "closed while a lease was still held";
  second.reset();
  for (int i = 0; i < 50 && closed == -1; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace orvane::async::test
