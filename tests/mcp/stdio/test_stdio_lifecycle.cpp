// Standard-error capture, shutdown, reset, destruction and termination of the
// child's process group.
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "mcp/session/protocol_session.hpp"
#include "tests/mcp/stdio/stdio_test_support.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

void expect_closed(StdioTransport& session) {
  const auto error = transport_error([&] { call(session, request(99, "echo")); });
  EXPECT_EQ(error.failure(), MCPFailure::Closed);
  EXPECT_STREQ(error.what(), "MCP client has been shut down");
}

TEST(StdioStderr, CaptureUpToTheLimitKeepsTheSessionOpen) {
  struct Case {
    std::size_t limit;
    std::size_t written_at_start;
  };
  for (const Case& c : {Case{65536, 65536}, Case{10, 10}, Case{0, 0}}) {
    StdioClientConfig config =
        server_config({"--stderr-bytes=" + std::to_string(c.written_at_start)});
    config.max_stderr_bytes = c.limit;
    auto session = spawn_session(config);
    ASSERT_TRUE(
        eventually([&] { return session->captured_stderr().size() == c.written_at_start; }));
    EXPECT_EQ(call(*session, request(1, "echo", {{"ok", 1}}))["result"], json({{"ok", 1}}))
        << "limit " << c.limit;
    EXPECT_EQ(session->captured_stderr(), std::string(c.written_at_start, 'e'));
  }
}

// Standard error is a log: a child that writes far more than the limit over
// its life keeps its session, and the last bytes it wrote are what is kept.
TEST(StdioStderr, OnlyTheTailIsKeptAndTheSessionGoesOn) {
  struct Case {
    std::size_t limit;
    int calls;  // each writes one 200-byte record, numbered
  };
  const auto record = [](int n) {
    std::string text = "record " + std::to_string(n) + " ";
    return text + std::string(199 - text.size(), '.') + "\n";
  };
  for (const Case& c : {Case{1000, 400}, Case{1100, 20}, Case{100, 3}, Case{0, 5}}) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    StdioClientConfig config = server_config();
    config.max_stderr_bytes = c.limit;
    auto session = spawn_session(config);
    std::string written;
    for (int n = 1; n <= c.calls; ++n) {
      written += record(n);
      const json answer = call(*session, request(n, "stderr", {{"text", record(n)}}));
      ASSERT_EQ(answer["id"], n);
    }
    const std::string tail = written.substr(written.size() - std::min(written.size(), c.limit));
    EXPECT_TRUE(eventually([&] { return session->captured_stderr() == tail; }))
        << session->captured_stderr().size() << " bytes kept";
  }
  // Written before any request, and more than the limit at once.
  StdioClientConfig config = server_config({"--stderr-bytes=70000"});
  auto session = spawn_session(config);
  EXPECT_TRUE(eventually([&] { return session->captured_stderr().size() == 65536u; }));
  EXPECT_EQ(call(*session, request(1, "echo", {{"ok", 1}}))["result"], json({{"ok", 1}}));
  EXPECT_NE(session->process_id(), -1);
}

// A child that sends requests without reading its input: the answers waiting
// to be written are bounded, so the reader stops reading instead of growing
// memory, and the session still shuts down at once.
TEST(StdioBackpressure, UnreadAnswersStopTheReaderInsteadOfGrowingMemory) {
  for (const bool configured : {true, false}) {
    SCOPED_TRACE(configured ? "configured" : "plain");
    const long before = resident_kib();
    auto transport = configured ? spawn_session(server_config({"--ping-flood=200000"}))
                                : spawn_session(server_argv({"--ping-flood=200000"}));
    mcp::detail::ProtocolSession session(transport);
    transport->listen();
    long peak = before;
    const auto until = Clock::now() + 1500ms;
    while (Clock::now() < until) {
      peak = std::max(peak, resident_kib());
      std::this_thread::sleep_for(10ms);
    }
    const auto started = Clock::now();
    session.shutdown();
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_EQ(transport->process_id(), -1);
    // Unbounded, 200,000 answers took hundreds of MiB.
    EXPECT_LT(peak - before, 32 * 1024) << "KiB grown";
  }
}

// A child that ignores SIGTERM gets the whole grace period before SIGKILL;
// one that exits at once is reaped without waiting for the rest of it.
TEST(StdioShutdown, ChildIsTerminatedWithinTheGracePeriod) {
  for (const char* option : {"", "--ignore-sigterm"}) {
    auto session = spawn_session(server_config({option}));
    call(*session, request(1, "echo"));
    const int pid = session->process_id();
    const auto started = Clock::now();
    session->shutdown();
    const auto took = Clock::now() - started;
    if (*option != '\0') {
      EXPECT_GE(took, 20ms) << option;
    }
    EXPECT_LT(took, 2s) << option;
    EXPECT_EQ(session->process_id(), -1);
    EXPECT_TRUE(process_gone(pid)) << option;
  }
}

TEST(StdioShutdown, GrandchildInTheProcessGroupIsTerminatedToo) {
  for (bool configured : {true, false}) {
    auto session = configured ? spawn_session(server_config()) : spawn_session(server_argv());
    const int grandchild = call(*session, request(1, "spawn_grandchild"))["result"].get<int>();
    ASSERT_GT(grandchild, 0);
    EXPECT_FALSE(process_gone(grandchild));
    session->shutdown();
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }))
        << "configured=" << configured;
  }
}

TEST(StdioShutdown, RepeatedAndConcurrentShutdownsAreSafe) {
  for (bool configured : {true, false}) {
    auto session = configured ? spawn_session(server_config()) : spawn_session(server_argv());
    call(*session, request(1, "echo"));
    const int pid = session->process_id();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { session->shutdown(); });
    for (auto& thread : threads) thread.join();
    session->shutdown();
    EXPECT_EQ(session->process_id(), -1);
    EXPECT_TRUE(process_gone(pid));
    expect_closed(*session);
  }
}

TEST(StdioShutdown, WaitingRequestFailsAsClosed) {
  for (bool configured : {true, false}) {
    auto session = configured ? spawn_session(server_config()) : spawn_session(server_argv());
    std::thread stopper([&] {
      std::this_thread::sleep_for(100ms);
      session->shutdown();
    });
    const auto error = transport_error([&] { call(*session, request(1, "silent")); });
    stopper.join();
    EXPECT_EQ(error.failure(), MCPFailure::Closed) << error.what();
    expect_closed(*session);
  }
}

// The lines the child read, as it recorded them (--record).
std::vector<json> recorded_lines(const std::string& path) {
  std::vector<json> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) lines.push_back(json::parse(line));
  return lines;
}

// A session shut down while a call is in flight tells the child that the call
// is given up before its input closes, also when the call's token was
// cancelled just before: the child reads the notice before its SIGTERM.
TEST(StdioShutdown, CallsInFlightAreCancelledAtTheChildBeforeItsInputCloses) {
  const struct {
    const char* what;
    bool configured;
    bool cancel_first;
  } cases[] = {
      {"plain", false, false},
      {"configured", true, false},
      {"plain, token first", false, true},
      {"configured, token first", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("stdio-inflight-" + std::to_string(::getpid()) + "-" + std::to_string(&c - cases)))
            .string();
    std::filesystem::remove(path);
    std::vector<std::string> options{"--record=" + path};
    auto transport =
        c.configured ? spawn_session(server_config(options)) : spawn_session(server_argv(options));
    auto session = std::make_shared<mcp::detail::ProtocolSession>(transport);
    mcp::CallOptions call_options;
    call_options.cancel = std::make_shared<graph::CancelToken>();
    std::thread stopper([&, token = call_options.cancel] {
      EXPECT_TRUE(eventually(
          [&] {
            std::ifstream file(path);
            std::string line;
            return std::getline(file, line) && !file.eof();  // a whole first line
          },
          5s));
      if (c.cancel_first) token->cancel();
      session->shutdown();
    });
    const auto error = transport_error([&] {
      async::run_sync<json>(session->rpc_call_async("silent", json::object(), call_options));
    });
    stopper.join();
    EXPECT_TRUE(error.failure() == MCPFailure::Closed || error.failure() == MCPFailure::Cancelled)
        << error.what();
    EXPECT_EQ(transport->process_id(), -1);
    const std::vector<json> lines = recorded_lines(path);
    std::filesystem::remove(path);
    EXPECT_GE(lines.size(), 2u);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i],
                (json{{"jsonrpc", "2.0"},
                      {"method", "notifications/cancelled"},
                      {"params",
                       {{"requestId", lines[0]["id"]}, {"reason", "cancelled by the client"}}}}));
    }
  }
}

TEST(StdioShutdown, ResetClosesOnlyTheConfiguredLaunch) {
  auto plain = spawn_session(server_argv());
  call(*plain, request(1, "echo"));
  plain->reset();
  EXPECT_EQ(call(*plain, request(2, "echo", {{"after", "reset"}}))["result"]["after"], "reset");

  auto configured = spawn_session(server_config());
  call(*configured, request(1, "echo"));
  configured->reset();
  EXPECT_EQ(configured->process_id(), -1);
  expect_closed(*configured);
}

TEST(StdioShutdown, DestroyingAnUnusedSessionReapsTheChildAndClosesDescriptors) {
  const std::size_t fds = fd_count();
  const std::size_t threads = thread_count();
  for (bool configured : {true, false}) {
    auto session = configured ? spawn_session(server_config()) : spawn_session(server_argv());
    const int pid = session->process_id();
    session.reset();
    EXPECT_TRUE(process_gone(pid));
    siginfo_t info{};
    EXPECT_NE(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG), 0) << "not reaped";
  }
  EXPECT_EQ(fd_count(), fds);
  EXPECT_EQ(thread_count(), threads);
}

// Chosen behaviour: when the last owner lets go on the session's own worker
// thread, the destruction moves to a short-lived thread, which shuts the
// session down and joins the worker as usual.
TEST(StdioShutdown, LastOwnerReleasedOnTheWorkerThread) {
  const std::size_t fds = fd_count();
  const std::size_t threads = thread_count();
  for (bool configured : {true, false}) {
    auto session = configured ? spawn_session(server_config()) : spawn_session(server_argv());
    call(*session, request(1, "echo"));  // starts the plain launch's worker
    const int pid = session->process_id();
    std::promise<void> released;
    auto executor = session->worker_executor();
    asio::post(executor, [owner = std::move(session), &released]() mutable {
      owner.reset();
      released.set_value();
    });
    ASSERT_EQ(released.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << "configured=" << configured;
  }
  EXPECT_TRUE(eventually([&] { return thread_count() == threads && fd_count() == fds; }));
}

}  // namespace
}  // namespace orvane::test

namespace orvane::test {
namespace {

// Callers on several threads, blocking and awaited, with tokens cancelled
// while answers arrive and a shutdown in the middle: every call ends, with
// its own answer or with one of the errors these events give, and nothing
// is left running. Meant for the sanitizer builds as much as for this one.
TEST(StdioShutdown, CallersRaceCancellationAndShutdown) {
  constexpr int threads = 4;
  constexpr int calls_per_thread = 60;
  for (bool configured : {false, true}) {
    auto session = configured ? spawn_session(server_config()) : spawn_session(server_argv());
    std::atomic<int> answered{0}, failed{0}, wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
      callers.emplace_back([&, t] {
        asio::io_context awaited;  // every other caller awaits on a context of its own
        for (int i = 0; i < calls_per_thread; ++i) {
          const int id = 1 + t * calls_per_thread + i;
          auto token = std::make_shared<graph::CancelToken>();
          // Every third call waits for an answer that never comes until its
          // token is cancelled; the others race the cancellation.
          json message = request(id, i % 3 == 0 ? "silent" : "echo", {{"n", id}});
          std::thread canceller([token, i] {
            std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 7)));
            token->cancel();
          });
          try {
            json response;
            if (t % 2 == 0) {
              response = call(*session, std::move(message), Clock::now() + 10s, token);
            } else {
              // The outcome is taken on this thread, which runs the context.
              std::exception_ptr error;
              asio::co_spawn(awaited,
                             session->exchange(std::move(message), Clock::now() + 10s, token),
                             [&](std::exception_ptr e, json answer) {
                               error = std::move(e);
                               response = std::move(answer);
                             });
              awaited.restart();
              awaited.run();
              if (error) std::rethrow_exception(error);
            }
            if (response["result"] == json({{"n", id}})) {
              ++answered;
            } else {
              ++wrong;
            }
          } catch (const MCPTransportError& e) {
            const auto kind = e.failure();
            if (kind == MCPFailure::Cancelled || kind == MCPFailure::Closed) {
              ++failed;
            } else {
              ++wrong;
            }
          }
          canceller.join();
        }
      });
    }
    std::this_thread::sleep_for(30ms);
    session->shutdown();
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0) << "configured=" << configured;
    EXPECT_EQ(answered.load() + failed.load(), threads * calls_per_thread);
    expect_closed(*session);
    EXPECT_EQ(session->process_id(), -1);
  }
}

}  // namespace
}  // namespace orvane::test
