// The two-way session against real servers, over stdio and streamable HTTP
// alike: server requests answered by the configured handlers (ping always,
// -32601 without one, a throwing handler's message), progress in order on the
// caller's thread, log floods delivered whole, cancellation told to the
// server, notifications outside any request (the GET stream), resumption of
// an event stream the server closed early, and the session's DELETE.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mcp/client.hpp"
#include "tests/mcp/http/http_test_layout.hpp"
#include "tests/support/http_post.hpp"
#include "tests/support/node_servers.hpp"
#include "tests/support/proc_counts.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using mcp::ClientHandlers;
using mcp::MCPClient;
using testing::HasSubstr;

enum class Wire { Stdio, Http };

std::string wire_name(const testing::TestParamInfo<Wire>& info) {
  return info.param == Wire::Stdio ? "Stdio" : "Http";
}

std::string two_way_script() { return node_servers_dir() + "/two_way_server.mjs"; }

// The two-way server over HTTP, started once per test that needs one.
class TwoWayHttpServer : public ListeningServer {
 public:
  explicit TwoWayHttpServer(bool no_get = false) : ListeningServer(command(no_get)) {}

  json stats() const {
    std::string base = url();
    base.resize(base.size() - 4);  // "/mcp"
    return json::parse(http_request("GET", base + "/stats", {}).body);
  }

 private:
  static std::vector<std::string> command(bool no_get) {
    require_node_modules();
    std::vector<std::string> argv{node_program(), two_way_script(), "--http", "--port", "0"};
    if (no_get) argv.emplace_back("--no-get");
    return argv;
  }
};

// A client of the two-way server over `wire`; `http` holds the server of an HTTP client.
MCPClient two_way_client(Wire wire, ClientHandlers handlers,
                         std::unique_ptr<TwoWayHttpServer>& http) {
  if (wire == Wire::Http) {
    http = std::make_unique<TwoWayHttpServer>();
    mcp::MCPClientConfig config;
    config.handlers = std::move(handlers);
    return MCPClient(http->url(), orvane::test::in_test_layout(std::move(config)));
  }
  require_node_modules();
  mcp::StdioClientConfig config;
  config.argv = {node_program(), two_way_script(), "--stdio"};
  config.handlers = std::move(handlers);
  return MCPClient(std::move(config));
}

std::string text_of(const json& result) {
  return result.at("content").at(0).at("text").get<std::string>();
}

// Waits until `done` holds, for at most `limit`.
template <class Predicate>
bool within(Predicate done, std::chrono::milliseconds limit = 10s) {
  const auto until = clock_type::now() + limit;
  while (!done()) {
    if (clock_type::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class TwoWay : public testing::TestWithParam<Wire> {};

TEST_P(TwoWay, ServerRequestsAreAnsweredByTheirHandlers) {
  ClientHandlers handlers;
  handlers.roots = [] {
    return std::vector<mcp::Root>{{"file:///work/project", std::string("project")}};
  };
  handlers.sampling = [](const mcp::SamplingRequest&) -> mcp::SamplingResult {
    throw std::runtime_error("the model is offline");
  };
  std::unique_ptr<TwoWayHttpServer> http;
  MCPClient client = two_way_client(GetParam(), std::move(handlers), http);

  const json sampling_params = {
      {"messages", {{{"role", "user"}, {"content", {{"type", "text"}, {"text", "hi"}}}}}},
      {"maxTokens", 5}};
  struct Case {
    const char* what;
    json arguments;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ping is always answered", {{"method", "ping"}}, "{}"},
      {"a method without a handler", {{"method", "elicitation/create"}}, "error -32601"},
      {"an unknown method", {{"method", "x/unknown"}}, "error -32601"},
      {"roots from the handler",
       {{"method", "roots/list"}},
       R"({"roots":[{"name":"project","uri":"file:///work/project"}]})"},
      {"a handler that throws",
       {{"method", "sampling/createMessage"}, {"params", sampling_params}},
       "the model is offline"},
      {"params the handler cannot take", {{"method", "sampling/createMessage"}}, "error -32602"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(text_of(client.call_tool("ask", c.arguments)), HasSubstr(c.expected));
  }
  // Exactly the capabilities with a handler were declared: the server could ask for roots and
  // sampling, and was told that elicitation is not there.
  client.shutdown();
}

TEST_P(TwoWay, ProgressReachesTheCallerInOrderOnItsThread) {
  std::unique_ptr<TwoWayHttpServer> http;
  MCPClient client = two_way_client(GetParam(), {}, http);
  std::vector<mcp::Progress> seen;
  std::vector<std::thread::id> threads;
  mcp::CallOptions options;
  options.deadline = clock_type::now() + 30s;
  options.on_progress = [&](const mcp::Progress& progress) {
    seen.push_back(progress);
    threads.push_back(std::this_thread::get_id());
  };
  const json steps = {{"steps", 20}};
  EXPECT_EQ(text_of(client.call_tool("progress", steps, std::move(options))), "done");
  ASSERT_EQ(seen.size(), 20u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].progress, static_cast<double>(i + 1));
    EXPECT_EQ(seen[i].total, 20.0);
    EXPECT_EQ(seen[i].message, "step " + std::to_string(i + 1));
    EXPECT_EQ(threads[i], std::this_thread::get_id());
  }
  // A call without a callback carries no token and gets none.
  EXPECT_EQ(text_of(client.call_tool("progress", steps)), "done");
  client.shutdown();
}

TEST_P(TwoWay, ALogFloodReachesASlowListenerWholeAndInOrder) {
  std::mutex mutex;
  std::vector<std::string> lines;
  ClientHandlers handlers;
  handlers.on_log = [&](const mcp::LogMessage& message) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    std::lock_guard lock(mutex);
    lines.push_back(message.data.get<std::string>());
  };
  std::unique_ptr<TwoWayHttpServer> http;
  MCPClient client = two_way_client(GetParam(), std::move(handlers), http);
  constexpr int count = 2000;
  const json arguments = {{"count", count}};
  EXPECT_EQ(text_of(client.call_tool("log", arguments)), "logged");
  ASSERT_TRUE(within([&] {
    std::lock_guard lock(mutex);
    return lines.size() == count;
  }));
  for (int i = 0; i < count; ++i) ASSERT_EQ(lines[i], "line " + std::to_string(i));
  client.shutdown();
}

// A configured stdio launch ends its session on any failed call, so the plain launch shows
// the cancellation there.
TEST_P(TwoWay, AGivenUpCallIsCancelledAtTheServer) {
  std::unique_ptr<TwoWayHttpServer> http;
  MCPClient client =
      GetParam() == Wire::Stdio
          ? MCPClient(std::vector<std::string>{node_program(), two_way_script(), "--stdio"})
          : two_way_client(GetParam(), {}, http);
  client.initialize("two-way-test");
  struct Case {
    const char* what;
    bool by_token;
    mcp::MCPFailure failure;
  };
  for (const Case& c : {Case{"deadline", false, mcp::MCPFailure::Timeout},
                        Case{"token", true, mcp::MCPFailure::Cancelled}}) {
    SCOPED_TRACE(c.what);
    mcp::CallOptions options;
    auto token = std::make_shared<graph::CancelToken>();
    if (c.by_token) {
      options.cancel = token;
    } else {
      options.deadline = clock_type::now() + 500ms;
    }
    std::thread canceller([&] {
      std::this_thread::sleep_for(500ms);
      token->cancel();
    });
    std::optional<mcp::MCPFailure> failure;
    try {
      client.call_tool("slow", json::object(), options);
    } catch (const mcp::MCPTransportError& e) {
      failure = e.failure();
    }
    canceller.join();
    EXPECT_EQ(failure, c.failure);
  }
  // Both calls were told to the server, which stopped working on them.
  json cancelled;
  ASSERT_TRUE(within([&] {
    cancelled = json::parse(text_of(client.call_tool("cancelled", json::object())));
    return cancelled.size() == 2;
  })) << cancelled.dump();
  client.shutdown();
}

// Calls with their own progress, a log listener and a slow call, all at once, then a shutdown
// while the slow call waits: each call gets only its own progress, the slow one ends Closed,
// and the session's threads are gone afterwards.
TEST_P(TwoWay, ConcurrentCallsListenersAndShutdown) {
  std::atomic<int> logs{0};
  ClientHandlers handlers;
  handlers.on_log = [&](const mcp::LogMessage&) { ++logs; };
  std::unique_ptr<TwoWayHttpServer> http;
  MCPClient client = two_way_client(GetParam(), std::move(handlers), http);
  client.initialize("two-way-test");
  const std::size_t threads_before = thread_count();

  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&client, &wrong, t] {
      for (int i = 0; i < 5; ++i) {
        const int steps = 1 + (t + i) % 4;
        int seen = 0;
        mcp::CallOptions options;
        options.on_progress = [&](const mcp::Progress& p) {
          if (p.total != steps || p.progress != ++seen) ++wrong;
        };
        client.call_tool("progress", {{"steps", steps}}, std::move(options));
        client.call_tool("log", {{"count", 3}});
        if (seen != steps) ++wrong;
      }
    });
  }
  std::optional<mcp::MCPFailure> slow_failure;
  std::thread slow([&] {
    try {
      client.call_tool("slow", json::object());
    } catch (const mcp::MCPTransportError& e) {
      slow_failure = e.failure();
    }
  });
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(within([&] { return logs.load() == 4 * 5 * 3; }));
  client.shutdown();
  slow.join();
  EXPECT_EQ(slow_failure, mcp::MCPFailure::Closed);
  // The worker and the event thread are joined; HTTP's engine thread is the process's. On a
  // caller's executor an HTTP session has no worker thread to join.
  if (GetParam() == Wire::Http && orvane::test::http_on_caller_executor) {
    EXPECT_TRUE(within([&] { return thread_count() <= threads_before; }));
  } else {
    EXPECT_TRUE(within([&] { return thread_count() < threads_before; }));
  }
}

// Over HTTP these come on the GET stream, opened after the handshake.
TEST_P(TwoWay, NotificationsOutsideAnyCallReachTheirListeners) {
  std::atomic<int> changes{0};
  std::mutex mutex;
  std::vector<std::string> others;
  ClientHandlers handlers;
  handlers.on_tools_changed = [&] { ++changes; };
  handlers.on_notification = [&](const std::string& method, const json& params) {
    std::lock_guard lock(mutex);
    others.push_back(method + " " + params.dump());
  };
  std::unique_ptr<TwoWayHttpServer> http;
  MCPClient client = two_way_client(GetParam(), std::move(handlers), http);
  EXPECT_FALSE(client.tools_changed());
  EXPECT_EQ(text_of(client.call_tool("announce", json::object())), "announced");
  ASSERT_TRUE(within([&] {
    std::lock_guard lock(mutex);
    return changes.load() == 1 && others.size() == 1;
  }));
  EXPECT_EQ(others[0], R"(notifications/custom {"n":1})");
  EXPECT_TRUE(client.tools_changed());
  client.get_tool_definitions();
  EXPECT_FALSE(client.tools_changed());
  client.shutdown();
}

INSTANTIATE_TEST_SUITE_P(Wires, TwoWay, testing::Values(Wire::Stdio, Wire::Http), wire_name);

// server-everything's own two-way tools: progress of its long-running operation, an
// elicitation whose defaults fill what the user left out, and sampling.
class Everything : public testing::TestWithParam<Wire> {
 protected:
  MCPClient connect(ClientHandlers handlers) {
    if (GetParam() == Wire::Http) {
      server_ = std::make_unique<NodeHttpServer>(NodeServerKind::Everything);
      mcp::MCPClientConfig config;
      config.handlers = std::move(handlers);
      return MCPClient(server_->url(), orvane::test::in_test_layout(std::move(config)));
    }
    mcp::StdioClientConfig config;
    config.argv = everything_stdio_argv();
    config.handlers = std::move(handlers);
    return MCPClient(std::move(config));
  }

  std::unique_ptr<NodeHttpServer> server_;
};

TEST_P(Everything, HandlersAndProgress) {
  ClientHandlers handlers;
  handlers.elicitation = [](const mcp::ElicitationRequest& request) {
    EXPECT_TRUE(request.requested_schema.at("properties").contains("firstLine"));
    mcp::ElicitationResult result;
    result.action = mcp::ElicitationResult::Action::Accept;
    result.content = {{"name", "Ada Lovelace"}, {"check", true}};
    return result;
  };
  handlers.sampling = [](const mcp::SamplingRequest& request) {
    EXPECT_GT(request.max_tokens, 0);
    mcp::SamplingResult result;
    result.content = {{"type", "text"}, {"text", "sampled by the test"}};
    result.model = "test-model";
    return result;
  };
  MCPClient client = connect(std::move(handlers));

  std::vector<std::string> names;
  for (const auto& tool : client.get_tool_definitions()) names.push_back(tool.name);
  EXPECT_THAT(names,
              testing::IsSupersetOf({"trigger-elicitation-request", "trigger-sampling-request"}));

  const std::string elicited =
      client.call_tool("trigger-elicitation-request", json::object()).dump();
  EXPECT_THAT(elicited, HasSubstr("Ada Lovelace"));
  EXPECT_THAT(elicited, HasSubstr("It was a dark and stormy night."));  // a default

  const json prompt = {{"prompt", "hello"}, {"maxTokens", 10}};
  EXPECT_THAT(text_of(client.call_tool("trigger-sampling-request", prompt)),
              HasSubstr("sampled by the test"));

  std::vector<double> progress;
  mcp::CallOptions options;
  options.on_progress = [&](const mcp::Progress& p) { progress.push_back(p.progress); };
  const json quick = {{"duration", 0.3}, {"steps", 3}};
  client.call_tool("trigger-long-running-operation", quick, std::move(options));
  EXPECT_EQ(progress, (std::vector<double>{1, 2, 3}));
  client.shutdown();
}

TEST_P(Everything, WithoutHandlersNoClientCapabilityIsDeclared) {
  MCPClient client = connect({});
  std::vector<std::string> names;
  for (const auto& tool : client.get_tool_definitions()) names.push_back(tool.name);
  EXPECT_THAT(names, testing::Not(testing::Contains("trigger-sampling-request")));
  EXPECT_THAT(names, testing::Not(testing::Contains("trigger-elicitation-request")));
  client.shutdown();
}

INSTANTIATE_TEST_SUITE_P(Wires, Everything, testing::Values(Wire::Stdio, Wire::Http), wire_name);

TEST(TwoWayHttp, AnEventStreamClosedEarlyIsResumedForItsAnswer) {
  std::mutex mutex;
  std::vector<std::string> logs;
  ClientHandlers handlers;
  handlers.on_log = [&](const mcp::LogMessage& message) {
    std::lock_guard lock(mutex);
    logs.push_back(message.data.get<std::string>());
  };
  std::unique_ptr<TwoWayHttpServer> http;
  MCPClient client = two_way_client(Wire::Http, std::move(handlers), http);
  mcp::CallOptions options;
  options.deadline = clock_type::now() + 20s;
  EXPECT_EQ(text_of(client.call_tool("poll", json::object(), std::move(options))), "polled");
  EXPECT_TRUE(within([&] {
    std::lock_guard lock(mutex);
    return !logs.empty();
  }));
  client.shutdown();
}

TEST(TwoWayHttp, TheGetStreamAndTheSessionsEnd) {
  struct Case {
    const char* what;
    bool no_get;
    bool listening;
  };
  for (const Case& c : {Case{"a 405 is not retried", true, true},
                        Case{"no listener, no GET stream", false, false}}) {
    SCOPED_TRACE(c.what);
    TwoWayHttpServer server(c.no_get);
    mcp::MCPClientConfig config;
    if (c.listening) config.handlers.on_log = [](const mcp::LogMessage&) {};
    MCPClient client(server.url(), orvane::test::in_test_layout(std::move(config)));
    client.initialize("two-way-test");
    client.call_tool("progress", {{"steps", 1}});
    std::this_thread::sleep_for(1500ms);  // longer than the first backoff
    EXPECT_EQ(server.stats().at("gets"), c.listening ? 1 : 0);
    const auto started = clock_type::now();
    client.shutdown();
    EXPECT_LT(clock_type::now() - started, 2s);
    EXPECT_EQ(server.stats().at("deletes"), 1);
  }
}

}  // namespace
}  // namespace orvane::test
