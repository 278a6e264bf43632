// Rounds of stdio sessions opened, called once and closed: the bytes the heap holds in use
// (mallinfo2, not resident memory) do not grow with the number of sessions that came and went,
// with a thread per session and with every session on one io_context of the caller's.
#include <gtest/gtest.h>
#include <malloc.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "mcp/client.hpp"

namespace orvane::test {
namespace {

using Clock = std::chrono::steady_clock;
using mcp::MCPClient;

constexpr int sessions_per_round = 20;
constexpr int rounds = 10;
constexpr auto round_cap = std::chrono::seconds(20);

std::size_t live_bytes() {
  ::malloc_trim(0);
  return ::mallinfo2().uordblks;
}

std::vector<std::string> peer() { return {ORVANE_EXAMPLE_SERVER}; }

void threaded_round() {
  std::vector<MCPClient> clients;
  for (int i = 0; i < sessions_per_round; ++i) {
    clients.emplace_back(peer());
    clients.back().initialize("heap-test");
    ASSERT_EQ(clients.back().call_tool("echo", {{"text", "hi"}})["content"][0]["text"], "hi");
  }
  for (MCPClient& client : clients) client.shutdown();
}

// Runs the context until `done` or the cap; false on the cap.
bool run_until(asio::io_context& context, const bool& done) {
  const auto start = Clock::now();
  context.restart();
  while (!done && Clock::now() - start < round_cap)
    context.run_one_for(std::chrono::milliseconds(200));
  return done;
}

void executor_round(asio::io_context& context) {
  std::vector<MCPClient> clients;
  for (int i = 0; i < sessions_per_round; ++i) {
    mcp::StdioClientConfig config;
    config.argv = peer();
    config.executor = context.get_executor();
    clients.emplace_back(std::move(config));
  }
  bool called = false;
  // The coroutine gets what it uses as arguments: a lambda's captures are gone once the
  // temporary lambda is.
  asio::co_spawn(
      context,
      [](std::vector<MCPClient>* sessions,
         bool* finished) -> asio::awaitable<void, asio::any_io_executor> {
        for (MCPClient& client : *sessions) {
          co_await client.initialize_async("heap-test");
          json arguments = {{"text", "hi"}};
          co_await client.call_tool_async("echo", std::move(arguments));
        }
        *finished = true;
      }(&clients, &called),
      asio::detached);
  ASSERT_TRUE(run_until(context, called));
  bool closed = false;
  // Closed and dropped where the context runs, as a caller on one io_context does.
  asio::post(context, [&] {
    for (MCPClient& client : clients) client.shutdown();
    clients.clear();
    closed = true;
  });
  ASSERT_TRUE(run_until(context, closed));
  context.restart();
  context.run_for(std::chrono::milliseconds(300));
}

// Live bytes after each round; the growth from round 2 to the last is what sessions left.
template <typename Round>
void expect_flat(Round round) {
  std::vector<std::size_t> live;
  for (int i = 0; i < rounds; ++i) {
    round();
    if (::testing::Test::HasFatalFailure()) return;
    live.push_back(live_bytes());
    std::printf("round %d: %zu bytes in use\n", i + 1, live.back());
  }
  const long grown = static_cast<long>(live.back()) - static_cast<long>(live[1]);
  // A kept session costs kilobytes; a few hundred bytes a session is slack for caches settling.
  EXPECT_LT(grown, 256L * sessions_per_round * (rounds - 2))
      << "in use after round 2: " << live[1] << ", after round " << rounds << ": " << live.back();
}

TEST(StdioHeap, ThreadPerSessionReturnsItsHeap) { expect_flat(threaded_round); }

TEST(StdioHeap, SessionsOnOneExecutorReturnTheirHeap) {
  asio::io_context context;
  expect_flat([&] { executor_round(context); });
}

}  // namespace
}  // namespace orvane::test
