// Handshake and tool operations of ProtocolSession against an in-process
// fake server: what goes on the wire, how failures are undone, paging, the
// schema cache and typed calls.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/protocol_session.hpp"

namespace orvane::mcp::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

json reply(const json& request, json result) {
  json response = json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = request["id"];
  response["result"] = std::move(result);
  return response;
}

json error_reply(const json& request, int code, const std::string& message) {
  json error = json::object();
  error["code"] = code;
  error["message"] = message;
  json response = json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = request["id"];
  response["error"] = std::move(error);
  return response;
}

json initialize_answer(const std::string& version) {
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", json::object()}}},
          {"serverInfo", {{"name", "fake"}, {"version", "9"}}}};
}

// A thread-safe fake server. Every request and notification lands in `wire`
// in the order sent; requests are answered by `answer` (the whole response
// object), which by default completes the handshake and fails otherwise.
class FakeServer : public Transport {
 public:
  using Answer = std::function<json(const json& request)>;

  TransportCapabilities capabilities() const override { return {}; }

  asio::awaitable<json, asio::any_io_executor> exchange(
      json request, Clock::time_point, std::shared_ptr<graph::CancelToken>) override {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      wire_.push_back(request);
      answer = answer_;
    }
    if (request["method"] == "initialize") {
      if (initialize_delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, initialize_delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      // Parks the handshake until released or shut down (bounded, so a
      // broken test cannot hang).
      const auto limit = Clock::now() + 10s;
      while (hold_initialize.load() && !shut_.load() && Clock::now() < limit) {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    if (shut_.load()) throw MCPTransportError(MCPFailure::Closed, "fake closed", 0);
    co_return answer(request);
  }

  asio::awaitable<void, asio::any_io_executor> notify(json message) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      wire_.push_back(message);
      hook = on_notify;
    }
    if (hook) hook();
    co_return;
  }

  void negotiated_version(const std::string& version) override {
    std::lock_guard lock(mutex_);
    versions_.push_back(version);
  }

  void reset() override { ++resets; }
  void shutdown() override { shut_ = true; }

  void set_answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<json> wire() const {
    std::lock_guard lock(mutex_);
    return wire_;
  }
  std::vector<std::string> versions() const {
    std::lock_guard lock(mutex_);
    return versions_;
  }
  // Messages sent with this method, in order.
  std::vector<json> sent(const std::string& method) const {
    std::vector<json> out;
    for (const json& message : wire()) {
      if (message["method"] == method) out.push_back(message);
    }
    return out;
  }

  std::function<void()> on_notify;  // set before use
  std::chrono::milliseconds initialize_delay{0};
  std::atomic<bool> hold_initialize{false};
  std::atomic<int> resets{0};

 private:
  static json default_answer(const json& request) {
    if (request["method"] == "initialize") return reply(request, initialize_answer("2025-11-25"));
    return error_reply(request, -32601, "no such method");
  }

  mutable std::mutex mutex_;
  Answer answer_ = default_answer;
  std::vector<json> wire_;
  std::vector<std::string> versions_;
  std::atomic<bool> shut_{false};
};

// Answers "initialize" normally and "tools/list"/"tools/call" with the given
// functions of the params.
FakeServer::Answer tools_server(std::function<json(const json& params)> list,
                                std::function<json(const json& params)> call = nullptr) {
  return [list, call](const json& request) {
    const json& params = request["params"];
    if (request["method"] == "initialize") return reply(request, initialize_answer("2025-11-25"));
    if (request["method"] == "tools/list" && list) return reply(request, list(params));
    if (request["method"] == "tools/call" && call) return reply(request, call(params));
    return error_reply(request, -32601, "no such method");
  };
}

json tool(const std::string& name, json output_schema = nullptr) {
  json definition = {{"name", name}, {"inputSchema", {{"type", "object"}}}};
  if (!output_schema.is_null()) definition["outputSchema"] = std::move(output_schema);
  return definition;
}

json page(std::vector<json> tools, std::optional<std::string> next = std::nullopt) {
  json result = {{"tools", std::move(tools)}};
  if (next) result["nextCursor"] = *next;
  return result;
}

// Spawns `op` on `context`; the outcome lands in `out` on the context's own
// thread (no detour through a foreign thread, as with use_future).
template <class T>
void spawn(asio::io_context& context, asio::awaitable<T, asio::any_io_executor> op,
           std::optional<T>& value, std::exception_ptr& failure) {
  asio::co_spawn(context, std::move(op), [&value, &failure](std::exception_ptr e, T v) {
    if (e) {
      failure = e;
    } else {
      value = std::move(v);
    }
  });
}

// Runs a coroutine operation of the session on a private context.
template <class T>
T run(asio::awaitable<T, asio::any_io_executor> op) {
  asio::io_context context;
  std::optional<T> value;
  std::exception_ptr failure;
  spawn(context, std::move(op), value, failure);
  context.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

template <class E, class F>
E expect_throws(F&& f, const std::string& message) {
  try {
    f();
  } catch (const E& e) {
    EXPECT_EQ(e.what(), message);
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    throw;
  }
  ADD_FAILURE() << "expected: " << message;
  throw std::logic_error("no exception");
}

struct Operations : ::testing::Test {
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::shared_ptr<ProtocolSession> session = std::make_shared<ProtocolSession>(server);

  std::map<std::string, json> schemas() {
    std::lock_guard lock(session->get_metadata()->mutex);
    const auto& cache = session->get_metadata()->output_schemas;
    return {cache.begin(), cache.end()};
  }
  SessionState state() {
    std::lock_guard lock(session->get_metadata()->mutex);
    return session->get_metadata()->state;
  }
};

// ---- Handshake ----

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

// ---- Tools ----

TEST_F(Operations, ListParamsAsSentAfterImplicitHandshake) {
  server->set_answer(tools_server([](const json&) { return page({tool("t")}); }));
  session->list_tools(std::nullopt);
  session->list_tools(std::string());
  run(session->list_tools_async(std::string("A")));
  run(session->list_tools_async(std::nullopt));

  const auto wire = server->wire();
  ASSERT_EQ(wire.size(), 6u);
  EXPECT_EQ(wire[0]["method"], "initialize");
  EXPECT_EQ(wire[0]["params"]["clientInfo"]["name"], DEFAULT_CLIENT_NAME);
  EXPECT_EQ(wire[1]["method"], "notifications/initialized");
  const std::vector<json> expected = {
      json::object(), {{"cursor", ""}}, {{"cursor", "A"}}, json::object()};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(wire[2 + i]["method"], "tools/list");
    EXPECT_EQ(wire[2 + i]["params"], expected[i]) << i;
    EXPECT_EQ(wire[2 + i]["id"], wire[0]["id"].get<std::int64_t>() + 1 + i);
  }
}

TEST_F(Operations, PagingFollowsCursorsInOrder) {
  server->set_answer(tools_server([](const json& params) {
    const std::string cursor = params.value("cursor", std::string("<none>"));
    if (cursor == "<none>") return page({tool("a"), tool("b")}, "A");
    if (cursor == "A") return page({tool("c")}, "B");
    if (cursor == "B") return page({tool("d")});
    throw std::logic_error("unexpected cursor " + cursor);
  }));
  std::vector<std::string> names;
  for (const ToolDefinition& t : session->get_tool_definitions()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));

  std::vector<json> params;
  for (const json& request : server->sent("tools/list")) params.push_back(request["params"]);
  EXPECT_EQ(params, (std::vector<json>{json::object(), {{"cursor", "A"}}, {{"cursor", "B"}}}));
}

TEST_F(Operations, PagingStopsOnARepeatedCursor) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> next;  // cursor sent -> nextCursor
    std::size_t requests;
    const char* last_cursor;
  };
  // "<none>" stands for a request without a cursor.
  const std::vector<Case> cases = {
      {"empty string twice", {{"<none>", ""}, {"", ""}}, 2, ""},
      {"same cursor back", {{"<none>", "A"}, {"A", "A"}}, 2, "A"},
      {"repeat after a change", {{"<none>", "A"}, {"A", "B"}, {"B", "B"}}, 3, "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeServer>();
    auto s = std::make_shared<ProtocolSession>(fake);
    fake->set_answer(tools_server([&c](const json& params) {
      const std::string cursor = params.value("cursor", std::string("<none>"));
      return page({tool("t-" + cursor)}, c.next.at(cursor));
    }));
    expect_throws<std::runtime_error>([&] { s->get_tool_definitions(); },
                                      "MCP tools/list returned the same nextCursor repeatedly");
    const auto requests = fake->sent("tools/list");
    EXPECT_EQ(requests.size(), c.requests);
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests.back()["params"], (json{{"cursor", c.last_cursor}}));
  }
}

TEST_F(Operations, PagingIsBoundedInPages) {
  // A server that hands out a new cursor on every page.
  std::atomic<int> served{0};
  server->set_answer(tools_server([&](const json&) {
    const int n = ++served;
    return page({}, "c" + std::to_string(n));
  }));
  expect_throws<std::runtime_error>([&] { session->get_tool_definitions(); },
                                    "MCP tools/list exceeded the limit of 10000 pages");
  EXPECT_EQ(served.load(), 10000);
}

TEST_F(Operations, SchemaCacheFollowsTheLatestListing) {
  const json schema = {{"type", "object"}, {"required", {"sum"}}};
  bool advertise = true;
  bool broken_listing = false;
  server->set_answer(tools_server(
      [&](const json&) {
        if (broken_listing) return json{{"tools", "not an array"}};
        return page({tool("calc", advertise ? schema : json()), tool("plain")});
      },
      [](const json&) {
        return json{{"content", json::array()}, {"structuredContent", {{"total", 1}}}};
      }));

  session->list_tools(std::nullopt);
  EXPECT_EQ(schemas(), (std::map<std::string, json>{{"calc", schema}, {"plain", nullptr}}));
  expect_throws<std::runtime_error>([&] { session->call_tool_result("calc", json::object()); },
                                    "MCP structuredContent at $  is missing required property sum");
  EXPECT_EQ(session->call_tool_result("plain", json::object()).structured_content,
            (json{{"total", 1}}));

  // A failed listing leaves the cache as it was.
  broken_listing = true;
  auto e =
      expect_throws<MCPTransportError>([&] { session->list_tools(std::nullopt); },
                                       "MCP invalid result: member \"tools\" must be an array");
  EXPECT_EQ(e.failure(), MCPFailure::Protocol);
  EXPECT_EQ(schemas().at("calc"), schema);

  // Listed again without a schema: null is stored and the call is no longer checked.
  broken_listing = false;
  advertise = false;
  run(session->list_tools_async(std::nullopt));
  EXPECT_EQ(schemas().at("calc"), json(nullptr));
  EXPECT_EQ(session->call_tool_result("calc", json::object()).structured_content,
            (json{{"total", 1}}));
}

TEST_F(Operations, TypedCallChecksTheSchemaBeforeTheErrorFlag) {
  const json error_result = {{"content", {{{"type", "text"}, {"text", "failed"}}}},
                             {"isError", true}};
  server->set_answer(tools_server(
      [](const json&) {
        return page({tool("typed", {{"type", "object"}})});
      },
      [&](const json& params) {
        if (params["name"] == "bad") return json{{"content", 5}};
        return error_result;
      }));

  // Not listed yet: no check, the error result comes back.
  EXPECT_TRUE(session->call_tool_result("typed", nullptr).is_error);

  session->get_tool_definitions();
  const std::string no_content =
      "MCP tool advertised outputSchema but returned no structuredContent";
  expect_throws<std::runtime_error>([&] { session->call_tool_result("typed", nullptr); },
                                    no_content);
  expect_throws<std::runtime_error>([&] { run(session->call_tool_result_async("typed", nullptr)); },
                                    no_content);

  // The raw call neither parses nor validates.
  EXPECT_EQ(session->call_tool("typed", nullptr), error_result);
  EXPECT_EQ(run(session->call_tool_async("typed", nullptr)), error_result);

  // A result the record parser rejects is a protocol error.
  auto e =
      expect_throws<MCPTransportError>([&] { session->call_tool_result("bad", nullptr); },
                                       "MCP invalid result: member \"content\" must be an array");
  EXPECT_EQ(e.failure(), MCPFailure::Protocol);
}

TEST_F(Operations, CallParamsCarryArgumentsUnchanged) {
  server->set_answer(tools_server(nullptr, [](const json& params) {
    return json{{"content", json::array()}, {"structuredContent", params}};
  }));
  const std::vector<json> arguments = {
      json::object(), {{"a", {1, 2}}}, json::array({1, "x"}), nullptr, 5, "text"};
  for (const json& args : arguments) {
    const json expected = {{"name", "echo"}, {"arguments", args}};
    EXPECT_EQ(session->call_tool_result("echo", args).structured_content, expected);
    EXPECT_EQ(server->wire().back()["params"], expected);
  }
}

}  // namespace
}  // namespace orvane::mcp::detail
