// Name resolution: coalesced lookups, the address cache, custom resolvers and shutdown.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/transport/engine_mode.hpp"
#include "tests/transport/fetch.hpp"
#include "tests/transport/wire_server.hpp"
#include "transport/transport.hpp"

namespace vesk::transport::test {
namespace {

using namespace std::chrono_literals;

// A resolver that counts its calls and can be slowed down or made to fail. Shared, because
// resolver threads are detached and may outlive the test's engine.
struct CountingResolver {
  std::atomic<int> calls{0};
  std::atomic<int> delay_ms{0};
  std::mutex mutex;
  std::vector<std::string> hosts;
  std::vector<std::string> answer{"127.0.0.1"};
  bool fail = false;

  static TransportOptions options(const std::shared_ptr<CountingResolver>& resolver,
                                  std::int64_t ttl = 60) {
    TransportOptions options;
    options.dns_ttl_seconds = ttl;
    options.resolver = [resolver](const std::string& host) {
      ++resolver->calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(resolver->delay_ms.load()));
      std::lock_guard lock(resolver->mutex);
      resolver->hosts.push_back(host);
      if (resolver->fail) throw std::runtime_error("resolver failed");
      return resolver->answer;
    };
    return engine_options(options);
  }
};

const std::string ok_reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::string named_url(const std::string& host, const WireServer& server,
                      const std::string& path = "/") {
  return "http://" + host + ":" + std::to_string(server.port()) + path;
}

TEST(Resolve, SimultaneousRequestsShareOneLookup) {
  auto resolver = std::make_shared<CountingResolver>();
  resolver->delay_ms = 100;
  Transport transport(CountingResolver::options(resolver));
  WireServer server(WireServer::keep_alive(ok_reply));
  std::vector<Operation> operations;
  for (int i = 0; i < 10; ++i)
    operations.push_back(transport.start(bounded(get(named_url("api.example.test", server))), {}));
  for (auto& operation : operations) {
    const Outcome outcome = operation.join();
    EXPECT_EQ(outcome.status, Status::Ok) << outcome.message;
    EXPECT_EQ(outcome.stage, Stage::Responding);
  }
  EXPECT_EQ(resolver->calls, 1);
  EXPECT_EQ(server.requests().size(), 10u);
}

TEST(Resolve, CacheKeysIgnoreCaseAndTheUrlKeepsItsSpelling) {
  auto resolver = std::make_shared<CountingResolver>();
  Transport transport(CountingResolver::options(resolver));
  WireServer server(WireServer::keep_alive(ok_reply));
  EXPECT_EQ(fetch(transport, get(named_url("Api.Example.Test", server))).outcome.status,
            Status::Ok);
  EXPECT_EQ(fetch(transport, get(named_url("API.EXAMPLE.TEST", server))).outcome.status,
            Status::Ok);
  EXPECT_EQ(resolver->calls, 1);
  EXPECT_EQ(resolver->hosts, std::vector<std::string>{"api.example.test"});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].find("\r\nHost: API.EXAMPLE.TEST:"), std::string::npos) << requests[1];
}

TEST(Resolve, ZeroLifetimeResolvesEveryTime) {
  auto resolver = std::make_shared<CountingResolver>();
  Transport transport(CountingResolver::options(resolver, 0));
  WireServer server(WireServer::keep_alive(ok_reply));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(fetch(transport, get(named_url("api.example.test", server))).outcome.status,
              Status::Ok);
  EXPECT_EQ(resolver->calls, 3);
}

TEST(Resolve, FailuresAreNotCachedAndReachEveryWaiter) {
  for (bool throws : {true, false}) {
    SCOPED_TRACE(throws ? "throwing resolver" : "empty answer");
    auto resolver = std::make_shared<CountingResolver>();
    resolver->delay_ms = 50;
    resolver->fail = throws;
    if (!throws) resolver->answer = {};
    Transport transport(CountingResolver::options(resolver));
    WireServer server(WireServer::keep_alive(ok_reply));
    std::vector<Operation> operations;
    for (int i = 0; i < 3; ++i)
      operations.push_back(
          transport.start(bounded(get(named_url("down.example.test", server))), {}));
    for (auto& operation : operations) {
      const Outcome outcome = operation.join();
      EXPECT_EQ(outcome.status, Status::Failed);
      EXPECT_EQ(outcome.failure, FailureKind::Resolve);
      EXPECT_EQ(outcome.curl_code, 6);
      EXPECT_EQ(outcome.message, "name resolution failed");
    }
    EXPECT_EQ(resolver->calls, 1);
    fetch(transport, get(named_url("down.example.test", server)));
    EXPECT_EQ(resolver->calls, 2);
    EXPECT_EQ(server.connections(), 0);
  }
}

TEST(Resolve, AddressesFromACustomResolverAreNormalised) {
  auto resolver = std::make_shared<CountingResolver>();
  resolver->answer = {"", "::1"};  // an empty entry is skipped, a bare IPv6 text bracketed
  Transport transport(CountingResolver::options(resolver));
  WireServer server(WireServer::reply_and_close(ok_reply), true);
  const Fetched got = fetch(transport, get(named_url("v6.example.test", server)));
  EXPECT_EQ(got.outcome.status, Status::Ok) << got.outcome.message;
  EXPECT_EQ(got.body, "ok");
}

TEST(Resolve, CancellingOneWaiterLeavesTheOther) {
  auto resolver = std::make_shared<CountingResolver>();
  resolver->delay_ms = 200;
  Transport transport(CountingResolver::options(resolver));
  WireServer server(WireServer::keep_alive(ok_reply));
  Operation first = transport.start(bounded(get(named_url("api.example.test", server))), {});
  Operation second = transport.start(bounded(get(named_url("api.example.test", server))), {});
  std::this_thread::sleep_for(50ms);
  first.cancel();
  const Outcome cancelled = first.join();
  EXPECT_EQ(cancelled.status, Status::Cancelled);
  EXPECT_EQ(cancelled.message, "cancelled");
  EXPECT_EQ(cancelled.stage, Stage::None);
  EXPECT_EQ(second.join().status, Status::Ok);
  EXPECT_EQ(resolver->calls, 1);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Resolve, ShutdownWhileALookupRuns) {
  auto resolver = std::make_shared<CountingResolver>();
  resolver->delay_ms = 300;
  WireServer server(WireServer::keep_alive(ok_reply));
  Operation waiting;
  {
    Transport transport(CountingResolver::options(resolver));
    waiting = transport.start(get(named_url("slow.example.test", server)), {});
    std::this_thread::sleep_for(50ms);
  }
  const Outcome outcome = waiting.join();
  EXPECT_EQ(outcome.status, Status::Cancelled);
  EXPECT_EQ(outcome.message, "transport shutdown");
  // The late result finds no engine and is dropped.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(resolver->calls, 1);
  EXPECT_EQ(server.connections(), 0);
}

TEST(Resolve, LocalhostThroughTheBuiltInResolver) {
  Transport transport(engine_options());
  WireServer server(WireServer::keep_alive(ok_reply));
  for (int i = 0; i < 2; ++i) {
    const Fetched got = fetch(transport, get(named_url("localhost", server)));
    EXPECT_EQ(got.outcome.status, Status::Ok) << got.outcome.message;
    EXPECT_EQ(got.body, "ok");
  }
  const Fetched unknown = fetch(transport, get("http://no-such-host.invalid/"));
  EXPECT_EQ(unknown.outcome.failure, FailureKind::Resolve);
  EXPECT_EQ(unknown.outcome.message, "name resolution failed");
}

}  // namespace
}  // namespace vesk::transport::test
