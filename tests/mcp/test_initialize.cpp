// The handshake of ProtocolSession (mcp/session/lifecycle_2025_11_25.cpp) against an in-process
// fake server: what goes on the wire, how failures are undone, concurrent
// callers and shutdown.
#include <gtest/gtest.h>

#include "operations_fixture.hpp"

namespace orvane::mcp::detail {
namespace {

TEST_F(Operations, HandshakeSendsParamsAndNotificationOnce) {
  server->set_answer([](const json& request) {
    return reply(request, initialize_answer("2024-11-05"));  // an older revision is accepted
  });
  EXPECT_TRUE(session->initialize("host-app"));
  EXPECT_TRUE(session->is_initialized());

  ASSERT_FALSE(server->wire().empty());
  const json expected_request = {{"jsonrpc", "2.0"},
                                 {"id", server->wire()[0]["id"]},
                                 {"method", "initialize"},
                                 {"params",
                                  {{"protocolVersion", "2025-11-25"},
                                   {"capabilities", json::object()},
                                   {"clientInfo", {{"name", "host-app"}, {"version", "0.1.0"}}}}}};
  const json expected_notification = {
      {"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", json::object()}};
  EXPECT_EQ(server->wire(), (std::vector<json>{expected_request, expected_notification}));
  EXPECT_EQ(server->versions(), std::vector<std::string>{"2024-11-05"});

  const InitializeResult result = session->get_initialize_result();
  EXPECT_EQ(result.protocol_version, "2024-11-05");
  EXPECT_EQ(result.server_info, (json{{"name", "fake"}, {"version", "9"}}));

  // Later calls, explicit or implicit, send nothing more.
  EXPECT_TRUE(session->initialize("other"));
  EXPECT_TRUE(run(session->initialize_async("other")));
  EXPECT_EQ(server->wire().size(), 2u);
  EXPECT_EQ(server->resets.load(), 0);
}

TEST_F(Operations, FailedHandshakeIsUndoneAndRetriedWithNewId) {
  struct Case {
    const char* name;
    FakeServer::Answer answer;
    bool notify_fails;
    std::string message;
    int resets;  // the guard's
  };
  const std::vector<Case> cases = {
      {"JSON-RPC error", [](const json& r) { return error_reply(r, -32603, "boom"); }, false,
       "MCP JSON-RPC error: boom", 1},
      {"malformed envelope",
       [](const json& r) {
         json response = reply(r, initialize_answer("2025-11-25"));
         response["jsonrpc"] = "1.0";
         return response;
       },
       false, "MCP JSON-RPC response is not a JSON-RPC 2.0 object", 1},
      {"result rejected",
       [](const json& r) {
         return reply(r, json{{"capabilities", json::object()}});
       },
       false, "MCP invalid result: member \"protocolVersion\" must be a string", 1},
      {"notification fails",
       [](const json& r) { return reply(r, initialize_answer("2025-11-25")); }, true,
       "notify failed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeServer>();
    auto s = std::make_shared<ProtocolSession>(fake);
    fake->set_answer(c.answer);
    if (c.notify_fails) {
      fake->on_notify = [] { throw MCPTransportError(MCPFailure::Io, "notify failed", 0); };
    }
    {
      std::lock_guard lock(s->get_metadata()->mutex);
      s->get_metadata()->output_schemas["stale"] = json::object();
    }

    try {
      s->initialize("n");
      ADD_FAILURE() << "handshake succeeded";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_FALSE(s->is_initialized());
    EXPECT_EQ(fake->resets.load(), c.resets);
    {
      std::lock_guard lock(s->get_metadata()->mutex);
      EXPECT_EQ(s->get_metadata()->state, SessionState::Uninitialized);
      EXPECT_TRUE(s->get_metadata()->output_schemas.empty());
    }
    expect_throws<std::logic_error>([&] { s->get_initialize_result(); },
                                    "MCP client has not been initialized");

    // The next call starts a new handshake, with the next id.
    fake->on_notify = nullptr;
    fake->set_answer([](const json& r) { return reply(r, initialize_answer("2025-11-25")); });
    EXPECT_TRUE(s->initialize("n"));
    const auto requests = fake->sent("initialize");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["id"], requests[0]["id"].get<std::int64_t>() + 1);
    EXPECT_EQ(s->get_initialize_result().protocol_version, "2025-11-25");
  }
}

// Only the revisions this client speaks are taken; any other answer fails
// the handshake before "notifications/initialized", naming both versions.
TEST_F(Operations, HandshakeAcceptsOnlyVersionsThisClientSpeaks) {
  const std::string asked = "2025-11-25";
  const std::string spoken = "2025-11-25, 2025-06-18, 2025-03-26, 2024-11-05";
  struct Case {
    std::string version;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"2025-11-25", true}, {"2025-06-18", true},  {"2025-03-26", true},
      {"2024-11-05", true}, {"2026-07-28", false}, {"2024-10-07", false},
      {"", false},          {"1.0.0", false},      {"2025-11-25\n\x1b[2J", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto fake = std::make_shared<FakeServer>();
    auto s = std::make_shared<ProtocolSession>(fake);
    fake->set_answer([&](const json& r) { return reply(r, initialize_answer(c.version)); });
    if (c.accepted) {
      EXPECT_TRUE(s->initialize("n"));
      EXPECT_EQ(fake->versions(), std::vector<std::string>{c.version});
      continue;
    }
    const auto e = expect_throws<MCPTransportError>(
        [&] { s->initialize("n"); },
        "MCP server answered protocol version \"" + escaped_for_message(c.version, 64) +
            "\", but this client asked for " + asked + " and speaks only " + spoken);
    EXPECT_EQ(e.failure(), MCPFailure::Protocol);
    EXPECT_FALSE(s->is_initialized());
    EXPECT_TRUE(fake->sent("notifications/initialized").empty());
    EXPECT_TRUE(fake->versions().empty());
    EXPECT_EQ(fake->resets.load(), 1);
  }
}

TEST_F(Operations, ShutdownDuringHandshakeWins) {
  server->on_notify = [this] { session->shutdown(); };
  auto e = expect_throws<MCPTransportError>([&] { session->initialize("n"); },
                                            "MCP client has been shut down");
  EXPECT_EQ(e.failure(), MCPFailure::Closed);
  EXPECT_EQ(state(), SessionState::ShutDown);
  EXPECT_FALSE(session->is_initialized());
  EXPECT_EQ(server->resets.load(), 1);

  // Afterwards nothing is sent.
  const auto sent = server->wire().size();
  expect_throws<MCPTransportError>([&] { session->list_tools(std::nullopt); },
                                   "MCP client has been shut down");
  EXPECT_EQ(server->wire().size(), sent);
}

// Waits for every future, shutting the session down if one does not finish
// in time so that the others end too.
template <class T>
void await_all(std::vector<std::future<T>>& futures, ProtocolSession& session) {
  const auto limit = Clock::now() + 20s;
  for (auto& f : futures) {
    if (f.wait_until(limit) != std::future_status::ready) {
      session.shutdown();
      ADD_FAILURE() << "a caller did not finish";
      for (auto& g : futures) g.wait();
      return;
    }
  }
}

TEST_F(Operations, ConcurrentCallersShareOneHandshake) {
  // The handshake takes a while, so the other callers find the claim taken.
  server->initialize_delay = 20ms;
  constexpr int kThreads = 32;
  std::latch start(kThreads);
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kThreads; ++i) {
    results.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return session->initialize("n");
    }));
  }
  await_all(results, *session);
  for (auto& r : results) EXPECT_TRUE(r.get());
  EXPECT_EQ(server->sent("initialize").size(), 1u);
  EXPECT_EQ(server->sent("notifications/initialized").size(), 1u);
  EXPECT_EQ(server->wire().size(), 2u);

  // Two coroutine callers on one thread as well.
  auto fake = std::make_shared<FakeServer>();
  fake->initialize_delay = 5ms;
  auto s = std::make_shared<ProtocolSession>(fake);
  asio::io_context context;
  const std::string name_a = "a", name_b = "b";  // outlive the lazy coroutines
  std::optional<bool> first, second;
  std::exception_ptr first_failure, second_failure;
  spawn(context, s->initialize_async(name_a), first, first_failure);
  spawn(context, s->initialize_async(name_b), second, second_failure);
  context.run();
  EXPECT_FALSE(first_failure || second_failure);
  EXPECT_EQ(first, true);
  EXPECT_EQ(second, true);
  EXPECT_EQ(fake->wire().size(), 2u);
}

TEST_F(Operations, ShutdownEndsAPollingCaller) {
  server->hold_initialize = true;
  auto owner = std::async(std::launch::async, [&] { return session->initialize("n"); });
  const auto limit = Clock::now() + 5s;
  while (server->sent("initialize").empty() && Clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(server->sent("initialize").size(), 1u);

  auto poller = std::async(std::launch::async, [&] { return session->initialize("n"); });
  std::this_thread::sleep_for(30ms);  // let it poll a few rounds
  ASSERT_EQ(poller.wait_for(0ms), std::future_status::timeout);

  const auto stopped = Clock::now();
  session->shutdown();
  ASSERT_EQ(poller.wait_for(5s), std::future_status::ready);
  const auto took = Clock::now() - stopped;
  auto e = expect_throws<MCPTransportError>([&] { poller.get(); }, "MCP client has been shut down");
  EXPECT_EQ(e.failure(), MCPFailure::Closed);
  EXPECT_LT(took, 250ms);

  ASSERT_EQ(owner.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(owner.get(), MCPTransportError);
  EXPECT_EQ(state(), SessionState::ShutDown);
  EXPECT_EQ(server->sent("initialize").size(), 1u);
}

TEST_F(Operations, AbandonedHandshakeReleasesItsClaim) {
  server->hold_initialize = true;
  {
    // The owner's context goes away while the handshake is suspended.
    const std::string name = "n";
    asio::io_context context;
    asio::co_spawn(context, session->initialize_async(name), asio::detached);
    context.run_for(20ms);
    ASSERT_EQ(server->sent("initialize").size(), 1u);
    EXPECT_EQ(state(), SessionState::Initializing);
  }
  EXPECT_EQ(state(), SessionState::Uninitialized);
  EXPECT_EQ(server->resets.load(), 1);

  server->hold_initialize = false;
  auto next = std::async(std::launch::async, [&] { return session->initialize("n"); });
  if (next.wait_for(5s) != std::future_status::ready) session->shutdown();
  EXPECT_TRUE(next.get());
  EXPECT_EQ(server->sent("initialize").size(), 2u);
}

}  // namespace
}  // namespace orvane::mcp::detail
