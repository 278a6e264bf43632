// A 2025-11-25 session that the server loses while many calls are in flight: calls sent under
// the old session, calls held between their stamp and their POST, and calls started while the
// new session is being opened. The server answers a POST without a session id with 400, and
// holds the new "initialize" answer until the held calls have gone to the transport.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/cancel_token.hpp"
#include "mcp/http/http_transport.hpp"
#include "mcp/session/lifecycle_2025_11_25.hpp"
#include "mcp/session/protocol_session.hpp"
#include "tests/mcp/http/hostile_server.hpp"
#include "tests/mcp/http/http_test_layout.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::json;
using orvane::graph::CancelToken;
using orvane::mcp::MCPFailure;
using orvane::mcp::MCPTransportError;
using orvane::mcp::detail::HttpTransport;
using orvane::mcp::detail::Lifecycle_2025_11_25;
using orvane::mcp::detail::OutgoingRequest;
using orvane::mcp::detail::ProtocolSession;
using orvane::mcp::detail::Transport;
using orvane::test::HostileServer;
using orvane::test::http_reply;
using clock_type = std::chrono::steady_clock;
using Request = HostileServer::Request;
using Reply = HostileServer::Reply;

// Waits, bounded, until `done` holds.
template <class F>
bool wait_until(F done, std::chrono::milliseconds bound = 5s) {
  const auto until = clock_type::now() + bound;
  while (!done()) {
    if (clock_type::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The HTTP transport with a gate between the core's stamp and the transport's POST for the
// requests whose params ask for it: the moment a request may meet the loss of its session.
class GatedTransport final : public Transport {
 public:
  explicit GatedTransport(std::shared_ptr<HttpTransport> inner) : inner_(std::move(inner)) {}

  std::atomic<bool> open{false};
  std::atomic<int> waiting{0};  // held at the gate
  std::atomic<int> through{0};  // past it, and done with the transport

  asio::awaitable<json, asio::any_io_executor> exchange(
      json request, clock_type::time_point deadline, std::shared_ptr<CancelToken> cancel) override {
    return inner_->exchange(std::move(request), deadline, std::move(cancel));
  }
  asio::awaitable<json, asio::any_io_executor> exchange_stamped(
      OutgoingRequest request, clock_type::time_point deadline,
      std::shared_ptr<CancelToken> cancel) override {
    const bool gated = request.message["params"].value("gated", false) && request.resends == 0;
    if (!gated) co_return co_await inner_->exchange_stamped(std::move(request), deadline, cancel);
    ++waiting;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 5000 && !open; ++i) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable_t<asio::any_io_executor>());
    }
    struct Through {
      std::atomic<int>& count;
      ~Through() { ++count; }
    } counted{through};
    co_return co_await inner_->exchange_stamped(std::move(request), deadline, cancel);
  }
  asio::awaitable<void, asio::any_io_executor> send(json message) override {
    return inner_->send(std::move(message));
  }
  void post(json message) override { inner_->post(std::move(message)); }
  void shutdown() override { inner_->shutdown(); }

 private:
  std::shared_ptr<HttpTransport> inner_;
};

struct Outcome {
  json result;
  MCPFailure failure = MCPFailure::Io;
  bool failed = false;
  std::string message;
  clock_type::duration took{};
};

TEST(HttpSessionRenewal, NoRequestLeavesWithoutTheSessionIdWhileANewOneOpens) {
  constexpr int in_flight = 4, gated = 4, late = 4;
  std::atomic<int> sessions{0};
  std::atomic<bool> forgotten{false};
  std::atomic<int> strays{0};
  std::shared_ptr<GatedTransport> gate;
  HostileServer server([&](const Request& request) {
    const std::string session = request.header("Mcp-Session-Id");
    if (request.method() == "initialize") {
      const int n = ++sessions;
      if (n == 2) {
        // The held calls go to the transport between the loss and the new id; the answer
        // waits until they have been sent or refused, and a while longer.
        gate->open = true;
        wait_until([&] { return gate->through.load() == gated; });
        std::this_thread::sleep_for(300ms);
      }
      return Reply{HostileServer::initialize_result(request, "s-" + std::to_string(n))};
    }
    if (request.is_notification()) return Reply{HostileServer::accepted()};
    if (session.empty()) {
      ++strays;
      return Reply{http_reply(
          400, "application/json",
          R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Server not initialized"}})")};
    }
    if (session == "s-1") {
      // Sent before the loss, answered after it.
      wait_until([&] { return forgotten.load(); });
      return Reply{http_reply(404, "text/plain", "gone")};
    }
    return Reply{HostileServer::result(request, session)};
  });
  auto http = orvane::test::open_session(server.url());
  gate = std::make_shared<GatedTransport>(http);
  auto session = std::make_shared<ProtocolSession>(gate, orvane::mcp::ClientHandlers{},
                                                   std::make_unique<Lifecycle_2025_11_25>(http));
  ASSERT_TRUE(session->initialize("renewal-client"));

  asio::thread_pool pool(4);
  const auto call = [&](int n, json params, clock_type::time_point deadline,
                        std::shared_ptr<CancelToken> token) {
    params["n"] = n;
    return asio::co_spawn(
        pool,
        [session, params, deadline, token]() -> asio::awaitable<Outcome, asio::any_io_executor> {
          Outcome out;
          const auto start = clock_type::now();
          try {
            out.result = co_await session->rpc_call_async("ping", params, deadline, token);
          } catch (const MCPTransportError& e) {
            out.failed = true;
            out.failure = e.failure();
            out.message = e.what();
          }
          out.took = clock_type::now() - start;
          co_return out;
        },
        asio::use_future);
  };
  std::map<int, std::future<Outcome>> calls;
  const auto start = [&](json params,
                         clock_type::time_point deadline = clock_type::time_point::max(),
                         std::shared_ptr<CancelToken> token = nullptr) {
    const int id = static_cast<int>(calls.size());
    calls[id] = call(id, std::move(params), deadline, std::move(token));
    return id;
  };
  for (int i = 0; i < in_flight; ++i) start(json::object());
  for (int i = 0; i < gated; ++i) start(json{{"gated", true}});
  ASSERT_TRUE(wait_until(
      [&] { return server.requests().size() >= 2u + in_flight && gate->waiting.load() == gated; }));

  // The server forgets the session; the calls in flight learn it, and one opens a new one.
  forgotten = true;
  ASSERT_TRUE(wait_until([&] { return sessions.load() == 2; }));
  std::this_thread::sleep_for(20ms);  // the held calls are on their way
  for (int i = 0; i < late; ++i) start(json::object());
  // Given up while the new session opens: neither waits past its bound nor is sent at all.
  const int timed_out = start(json::object(), clock_type::now() + 100ms);
  auto token = std::make_shared<CancelToken>();
  const int cancelled = start(json::object(), clock_type::time_point::max(), token);
  std::this_thread::sleep_for(50ms);
  token->cancel();

  for (auto& [id, future] : calls) {
    SCOPED_TRACE("call " + std::to_string(id));
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const Outcome out = future.get();
    if (id == timed_out || id == cancelled) {
      ASSERT_TRUE(out.failed);
      EXPECT_EQ(out.failure, id == timed_out ? MCPFailure::Timeout : MCPFailure::Cancelled);
      EXPECT_LT(out.took, 250ms) << "waited for the new session past its own bound";
    } else {
      EXPECT_FALSE(out.failed) << out.message;
      EXPECT_EQ(out.result, "s-2");
    }
  }

  EXPECT_EQ(strays.load(), 0) << "a request went out without the session id";
  EXPECT_EQ(sessions.load(), 2);
  std::map<int, int> posts;
  for (const Request& request : server.requests()) {
    if (request.method() != "ping") continue;
    const int id = request.message["params"]["n"];
    ++posts[id];
    EXPECT_NE(id, timed_out);
    EXPECT_NE(id, cancelled);
  }
  for (const auto& [id, count] : posts) EXPECT_LE(count, 2) << "call " << id;
  session->shutdown();
  pool.join();
}

// A 404 to the old session's id that comes after the new session is in place leaves the new
// one alone: its call goes again in it, and later calls go at once.
TEST(HttpSessionRenewal, LateNotFoundToTheOldSessionKeepsTheNewOne) {
  std::atomic<int> sessions{0};
  std::atomic<bool> forgotten{false}, release{false};
  std::atomic<int> strays{0};
  HostileServer server([&](const Request& request) {
    const std::string session = request.header("Mcp-Session-Id");
    if (request.method() == "initialize")
      return Reply{HostileServer::initialize_result(request, "s-" + std::to_string(++sessions))};
    if (request.is_notification()) return Reply{HostileServer::accepted()};
    if (session.empty()) {
      ++strays;
      return Reply{http_reply(400, "text/plain", "Server not initialized")};
    }
    if (session == "s-1") {
      if (request.message["params"].value("slow", false))
        wait_until([&] { return release.load(); });
      else
        wait_until([&] { return forgotten.load(); });
      return Reply{http_reply(404, "text/plain", "gone")};
    }
    return Reply{HostileServer::result(request, session)};
  });
  auto session = std::make_shared<ProtocolSession>(orvane::test::open_session(server.url()));
  ASSERT_TRUE(session->initialize("renewal-client"));
  asio::thread_pool pool(2);
  auto slow = asio::co_spawn(
      pool,
      session->rpc_call_async("ping", json{{"slow", true}}, clock_type::time_point::max(), nullptr),
      asio::use_future);
  ASSERT_TRUE(wait_until([&] { return server.requests().size() >= 3u; }));
  forgotten = true;
  EXPECT_EQ(session->rpc_call("ping", json::object()), "s-2");
  release = true;
  ASSERT_EQ(slow.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(slow.get(), "s-2");
  EXPECT_EQ(session->rpc_call("ping", json::object()), "s-2");
  EXPECT_EQ(sessions.load(), 2);
  EXPECT_EQ(strays.load(), 0);
  session->shutdown();
  pool.join();
}

}  // namespace
