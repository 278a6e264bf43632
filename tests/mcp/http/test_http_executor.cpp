// What only an HTTP session on a caller's executor does: no thread of its own, calls that
// complete where that executor runs, a context's run() left free between calls, and a shutdown
// or an end of the context that the session survives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/run_sync.hpp"
#include "mcp/http/http_transport.hpp"
#include "mcp/mcp_client.hpp"
#include "tests/mcp/http/hostile_server.hpp"
#include "tests/support/proc_counts.hpp"
#include "tests/support/running_context.hpp"
#include "tests/transport/wire_server.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::json;
using orvane::async::run_sync;
using orvane::mcp::MCPClientConfig;
using orvane::mcp::MCPFailure;
using orvane::mcp::MCPTransportError;
using orvane::mcp::detail::HttpTransport;
using orvane::test::http_reply;
using orvane::test::RunningContext;
using orvane::test::thread_count;
using vesk::transport::test::WireServer;
using Clock = std::chrono::steady_clock;

// The peer, in a child process forked before the tests start any thread, so that its threads
// are not counted with the session's. On every keep-alive connection:
// - "echo" is answered with its params and, as "deletes", how many DELETEs came before;
//   "initialize" and "ping" as a server does;
// - "silent" is never answered (the connection waits for the client to close it);
// - a notification gets 202, a DELETE 200, a GET 405;
// every answer opens or keeps session "s-1".
class PeerProcess : public ::testing::Environment {
 public:
  static std::string url() { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

  void SetUp() override {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(ready[0]);
      serve(ready[1]);
      ::_exit(0);
    }
    ::close(ready[1]);
    std::uint16_t port = 0;
    ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(ready[0]);
    port_ = port;
  }

  void TearDown() override {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  [[noreturn]] static void serve(int ready) {
    auto deletes = std::make_shared<std::atomic<int>>(0);
    WireServer server([deletes](WireServer::Connection& c) {
      for (;;) {
        const std::string request = c.read_request();
        if (request.empty()) {
          if (c.stopping() || !c.wait_for_close(1ms)) continue;  // idle or closed
          return;
        }
        const std::string session = "Mcp-Session-Id: s-1\r\n";
        if (request.starts_with("DELETE ")) {
          ++*deletes;
          c.send(http_reply(200, "", "", session));
          continue;
        }
        if (request.starts_with("GET ")) {
          c.send(http_reply(405, "", "", session));
          continue;
        }
        const json message = json::parse(request.substr(request.find("\r\n\r\n") + 4));
        if (!message.contains("id")) {
          c.send(http_reply(202, "", "", session));
          continue;
        }
        if (message["method"] == "silent") {
          c.wait_for_close(30s);
          return;
        }
        json result = message["params"];
        if (message["method"] == "initialize") {
          result = {{"protocolVersion", message["params"]["protocolVersion"]},
                    {"capabilities", json::object()},
                    {"serverInfo", {{"name", "peer"}, {"version", "1"}}}};
        } else if (message["method"] == "ping") {
          result = json::object();
        }
        result["deletes"] = deletes->load();
        const json answer = {{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}};
        c.send(http_reply(200, "application/json", answer.dump(), session));
      }
    });
    const std::uint16_t port = server.port();
    (void)!::write(ready, &port, sizeof port);
    ::close(ready);
    for (;;) ::pause();
  }

  static inline std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

const auto* const peer = ::testing::AddGlobalTestEnvironment(new PeerProcess);

MCPClientConfig on(const asio::any_io_executor& executor) {
  MCPClientConfig config;
  config.executor = executor;
  return config;
}

json request(int id, const std::string& method, json params = json::object()) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

struct Outcome {
  int answered = 0;
  int elsewhere = 0;  // completions on another thread, or off the context
  int closed = 0;
  int other_errors = 0;
  int deletes_seen = 0;
  std::size_t most_threads = 0;
};

// `count` calls one after another on `session`, awaited on `context` from thread `runner`.
asio::awaitable<void, asio::any_io_executor> sequential_calls(
    std::shared_ptr<HttpTransport> session, asio::io_context::executor_type context, int count,
    std::thread::id runner, std::shared_ptr<Outcome> outcome) {
  for (int i = 1; i <= count; ++i) {
    json message = request(i, "echo", {{"n", i}});
    json answer = co_await session->exchange(std::move(message), Clock::now() + 10s, nullptr);
    if (answer["result"]["n"] == i) ++outcome->answered;
    outcome->deletes_seen = std::max(outcome->deletes_seen, answer["result"]["deletes"].get<int>());
    if (std::this_thread::get_id() != runner || !context.running_in_this_thread())
      ++outcome->elsewhere;
    outcome->most_threads = std::max(outcome->most_threads, thread_count());
  }
}

json call(HttpTransport& session, json message) {
  return run_sync<json>(session.exchange(std::move(message), Clock::now() + 10s, nullptr));
}

MCPFailure failure_of_call(HttpTransport& session) {
  try {
    call(session, request(99, "echo"));
  } catch (const MCPTransportError& e) {
    return e.failure();
  }
  ADD_FAILURE() << "no transport error";
  return MCPFailure::Io;
}

// On a context that only the test thread runs: the sessions start no thread, every call
// completes on this thread, and run() returns once the calls are done although each had a
// deadline seconds away. Shut down from that thread, the sessions send their DELETEs there.
TEST(HttpOnExecutor, RunsWhereTheExecutorRunsWithNoThreadOfItsOwn) {
  asio::io_context context;
  const std::size_t threads_before = thread_count();
  const auto runner = std::this_thread::get_id();
  std::vector<std::shared_ptr<HttpTransport>> sessions;
  auto outcome = std::make_shared<Outcome>();
  for (int s = 0; s < 8; ++s) {
    sessions.push_back(HttpTransport::open(PeerProcess::url(), on(context.get_executor())));
    asio::co_spawn(context,
                   sequential_calls(sessions.back(), context.get_executor(), 20, runner, outcome),
                   asio::detached);
  }
  EXPECT_EQ(thread_count(), threads_before);
  const auto started = Clock::now();
  context.run_for(20s);
  EXPECT_TRUE(context.stopped()) << "run() held after the calls";
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_EQ(outcome->answered, 8 * 20);
  EXPECT_EQ(outcome->elsewhere, 0);
  EXPECT_EQ(outcome->most_threads, threads_before);

  asio::post(context, [&] {
    for (auto& session : sessions) session->shutdown();
  });
  context.restart();
  context.run_for(10s);
  EXPECT_TRUE(context.stopped()) << "the DELETEs did not end";
  EXPECT_EQ(failure_of_call(*sessions[0]), MCPFailure::Closed);
  sessions.clear();
  EXPECT_EQ(thread_count(), threads_before);

  // A new session hears how many DELETEs the server had.
  auto last = HttpTransport::open(PeerProcess::url(), on(context.get_executor()));
  auto after = std::make_shared<Outcome>();
  asio::co_spawn(context, sequential_calls(last, context.get_executor(), 1, runner, after),
                 asio::detached);
  context.restart();
  context.run_for(10s);
  EXPECT_EQ(after->deletes_seen, 8);
  // Released on the context's thread: shut down there, freed once its DELETE is done.
  asio::post(context, [&] { last.reset(); });
  context.restart();
  context.run_for(10s);
  EXPECT_TRUE(context.stopped());
}

asio::awaitable<void, asio::any_io_executor> handshake_and_pings(orvane::mcp::MCPClient client,
                                                                 std::thread::id runner,
                                                                 std::shared_ptr<Outcome> outcome) {
  if (co_await client.initialize_async("test")) ++outcome->answered;
  for (int i = 0; i < 10; ++i) {
    co_await client.ping_async();
    ++outcome->answered;
    if (std::this_thread::get_id() != runner) ++outcome->elsewhere;
    outcome->most_threads = std::max(outcome->most_threads, thread_count());
  }
  client.shutdown();
}

// The public client, given the executor: its handshake, GET stream and calls run there too.
TEST(HttpOnExecutor, ClientOnTheExecutorStartsNoThread) {
  asio::io_context context;
  const std::size_t threads_before = thread_count();
  auto outcome = std::make_shared<Outcome>();
  {
    orvane::mcp::MCPClient client(PeerProcess::url(), on(context.get_executor()));
    asio::co_spawn(context, handshake_and_pings(client, std::this_thread::get_id(), outcome),
                   asio::detached);
  }
  context.run_for(10s);
  EXPECT_TRUE(context.stopped());
  EXPECT_EQ(outcome->answered, 11);
  EXPECT_EQ(outcome->elsewhere, 0);
  EXPECT_EQ(outcome->most_threads, threads_before);
  EXPECT_EQ(thread_count(), threads_before);
}

// Blocking calls from four threads, and coroutine calls from another context, while one
// thread runs the session's executor: every call gets its own answer, and the other context's
// coroutine resumes on it.
TEST(HttpOnExecutor, BlockingCallsFromFourThreadsAndCallsFromAnotherExecutor) {
  RunningContext running(1);
  auto session = HttpTransport::open(PeerProcess::url(), on(running.executor()));
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const int id = (t + 1) * 1000 + i;
        if (call(*session, request(id, "echo", {{"n", id}}))["result"]["n"] == id) ++answered;
      }
    });
  }
  asio::io_context other;
  auto outcome = std::make_shared<Outcome>();
  asio::co_spawn(
      other,
      sequential_calls(session, other.get_executor(), 50, std::this_thread::get_id(), outcome),
      asio::detached);
  other.run();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(answered.load(), 200);
  EXPECT_EQ(outcome->answered, 50);
  EXPECT_EQ(outcome->elsewhere, 0);
  session->shutdown();  // from a thread that does not run the context: waits for the DELETE
  EXPECT_EQ(failure_of_call(*session), MCPFailure::Closed);
}

asio::awaitable<void, asio::any_io_executor> silent_call(std::shared_ptr<HttpTransport> session,
                                                         int id, std::shared_ptr<Outcome> outcome) {
  try {
    json message = request(id, "silent");
    co_await session->exchange(std::move(message), Clock::now() + 30s, nullptr);
    ++outcome->answered;
  } catch (const MCPTransportError& e) {
    if (e.failure() == MCPFailure::Closed) {
      ++outcome->closed;
    } else {
      ++outcome->other_errors;
    }
  } catch (...) {
    ++outcome->other_errors;
  }
}

// Sixteen calls in flight on the executor, a shutdown from another thread: each ends with
// Closed, and run() then returns.
TEST(HttpOnExecutor, ShutdownFromAnotherThreadEndsCallsInFlightWithClosed) {
  asio::io_context context;
  auto session = HttpTransport::open(PeerProcess::url(), on(context.get_executor()));
  auto opened = std::make_shared<Outcome>();
  asio::co_spawn(
      context,
      sequential_calls(session, context.get_executor(), 1, std::this_thread::get_id(), opened),
      asio::detached);
  context.run_for(5s);  // the session id is in: shutdown sends a DELETE
  ASSERT_EQ(opened->answered, 1);
  auto outcome = std::make_shared<Outcome>();
  for (int i = 1; i <= 16; ++i)
    asio::co_spawn(context, silent_call(session, i, outcome), asio::detached);
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    session->shutdown();
  });
  context.restart();
  const auto started = Clock::now();
  context.run_for(10s);
  stopper.join();
  EXPECT_TRUE(context.stopped());
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(outcome->closed, 16);
  EXPECT_EQ(outcome->answered + outcome->other_errors, 0);
  EXPECT_EQ(failure_of_call(*session), MCPFailure::Closed);
}

// The context ends first, destroyed or only stopped, with a session open (and its GET stream
// refused) and no call: later calls are Closed, shutdown and release return, and nothing is
// left open.
TEST(HttpOnExecutor, ContextEndedWithASessionOpen) {
  for (const bool destroyed : {true, false}) {
    SCOPED_TRACE(destroyed ? "destroyed" : "stopped");
    const std::size_t fds_before = orvane::test::fd_count();
    auto context = std::make_unique<asio::io_context>();
    auto session = HttpTransport::open(PeerProcess::url(), on(context->get_executor()));
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(
        *context,
        sequential_calls(session, context->get_executor(), 2, std::this_thread::get_id(), outcome),
        asio::detached);
    session->listen();
    context->run_for(2s);
    ASSERT_EQ(outcome->answered, 2);
    if (destroyed) {
      context.reset();
      EXPECT_EQ(failure_of_call(*session), MCPFailure::Closed);
      session->shutdown();
    } else {
      context->stop();
      const auto started = Clock::now();
      session->shutdown();  // nobody runs the context: its DELETE is waited for briefly
      EXPECT_LT(Clock::now() - started, 3s);
      EXPECT_EQ(failure_of_call(*session), MCPFailure::Closed);
    }
    session.reset();
    context.reset();  // a stopped context's end frees what the session left there
    EXPECT_EQ(orvane::test::fd_count(), fds_before);
  }
}

}  // namespace
