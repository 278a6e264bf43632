// async_post against loopback peers that send exact bytes.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include "interfaces/async_http.hpp"
#include "tests/async/post_runner.hpp"
#include "tests/transport/wire_server.hpp"

namespace orvane::async::test {
namespace {

using namespace std::chrono_literals;
using vesk::transport::test::WireServer;
using Connection = WireServer::Connection;

const std::string empty_ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

std::string port_of(const WireServer& server) { return std::to_string(server.port()); }

// Built with ORVANE_TEST_ON_EXECUTOR_ENGINE, every call runs on the engine of the executor it is
// awaited on instead of the process's shared engine, and the same tests check that layout.
#ifdef ORVANE_TEST_ON_EXECUTOR_ENGINE
constexpr bool on_executor_engine = true;
#else
constexpr bool on_executor_engine = false;
#endif

RequestOptions on_engine_of(RequestOptions options, const asio::any_io_executor& executor) {
  if (on_executor_engine) options.engine_executor = executor;
  return options;
}

// Options for tests: short enough that a fault fails the test instead of hanging it.
RequestOptions test_options() {
  RequestOptions options;
  options.timeout_ms = 5000;
  return options;
}

Call post_to(const WireServer& server, std::string target = "/mcp", std::string body = "{}",
             HeaderList headers = {}, RequestOptions options = test_options(),
             std::string host = "127.0.0.1") {
  return [=, port = port_of(server)](asio::any_io_executor executor) {
    return async_post(executor, host, port, target, body, headers, false,
                      on_engine_of(options, executor));
  };
}

std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// What a holding peer saw: whether its handler finished and whether the client closed.
struct Held {
  std::atomic<bool> done{false};
  std::atomic<bool> closed{false};

  // True when the client closed the connection; waits for the handler a few seconds at most.
  bool client_closed() const {
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(10ms);
    return done && closed;
  }
};

// Reads one request, sends `reply`, then keeps the connection open until the client closes it.
WireServer::Script reply_and_hold(std::string reply, std::shared_ptr<Held> held) {
  return [reply = std::move(reply), held](Connection& c) {
    // A connection without a request is not the call's (another test's probe of a port it
    // just closed can land on this server when tests run in parallel).
    if (c.read_request().empty()) return;
    c.send(reply);
    held->closed = c.wait_for_close(5s) && !c.stopping();
    held->done = true;
  };
}

TEST(AsyncPostWire, RequestBytesAreExactlyWhatTheCallerGave) {
  struct BytesCase {
    const char* name;
    bool ipv6;
    std::string host;
    std::string target;
    HeaderList headers;
    std::string body;
    std::string expected;  // "PORT" stands for the server's port
  };
  const std::vector<BytesCase> cases = {
      {"json-rpc post",
       false,
       "127.0.0.1",
       "/mcp",
       {{"Content-Type", "application/json"},
        {"Accept", "application/json, text/event-stream"},
        {"Mcp-Session-Id", "abc"}},
       R"({"jsonrpc":"2.0","id":1})",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nContent-Type: application/json\r\n"
       "Accept: application/json, text/event-stream\r\nMcp-Session-Id: abc\r\n"
       "Content-Length: 24\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1}"},
      {"ipv6 host is bracketed",
       true,
       "::1",
       "/base/mcp?x=1",
       {},
       "",
       "POST /base/mcp?x=1 HTTP/1.1\r\nHost: [::1]:PORT\r\nContent-Length: 0\r\n\r\n"},
      {"header with an empty value",
       false,
       "127.0.0.1",
       "/",
       {{"X-Empty", ""}},
       "a",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nX-Empty:\r\nContent-Length: 1\r\n\r\na"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireServer server(WireServer::reply_and_close(empty_ok), c.ipv6);
    const Result got =
        run_call(post_to(server, c.target, c.body, c.headers, test_options(), c.host));
    ASSERT_TRUE(got.response) << error_number(got);
    EXPECT_EQ(got.response->status, 200);
    std::string expected = c.expected;
    expected.replace(expected.find("PORT"), 4, port_of(server));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], expected);
  }
}

TEST(AsyncPostWire, EveryStatusIsAResponse) {
  struct StatusCase {
    const char* name;
    std::string reply;
    int status;
    std::string body;
  };
  const std::vector<StatusCase> cases = {
      {"200 with a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"200 chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("hel") + chunk("lo") +
           "0\r\n\r\n",
       200, "hello"},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 404, "nope"},
      {"500 without a body", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", 500,
       ""},
      {"redirect is not followed",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", 307,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireServer server(WireServer::reply_and_close(c.reply));
    RequestOptions options = test_options();
    options.max_redirects = 5;
    const Result got = run_call(post_to(server, "/mcp", "{}", {}, options));
    ASSERT_TRUE(got.response) << error_number(got);
    EXPECT_EQ(got.response->status, c.status);
    EXPECT_EQ(got.response->body, c.body);
    EXPECT_TRUE(got.resumed_on_own_executor);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(AsyncPostWire, HeadersKeepTheirOrderAndAreFoundIgnoringCase) {
  WireServer server(WireServer::reply_and_close(
      "HTTP/1.1 200 OK\r\nMcp-Session-Id: first\r\nX-Empty:\r\nmcp-session-id: second\r\n"
      "Content-Type: text/event-stream\r\nContent-Length: 0\r\n\r\n"));
  const Result got = run_call(post_to(server));
  ASSERT_TRUE(got.response) << error_number(got);
  const HttpResponse& response = *got.response;
  const HeaderList expected = {{"mcp-session-id", "first"},
                               {"x-empty", ""},
                               {"mcp-session-id", "second"},
                               {"content-type", "text/event-stream"},
                               {"content-length", "0"}};
  EXPECT_EQ(response.headers, expected);
  EXPECT_EQ(response.get_header("Mcp-Session-Id"), "first");
  EXPECT_EQ(response.get_header("CONTENT-TYPE"), "text/event-stream");
  EXPECT_EQ(response.get_header("x-empty"), "");
  EXPECT_EQ(response.get_header("x-missing"), "");
  EXPECT_EQ(response.get_header("mcp-session"), "");
}

std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(AsyncPostWire, FailuresAreSystemErrors) {
  // Each fails long before the 5 s timeout and closes the connection that the peer holds open.
  struct FailureCase {
    const char* name;
    std::string reply;  // sent after the request
    void (*adjust)(RequestOptions&);
    int error;
    std::string what;
  };
  const std::string big_head =
      "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(200, 'p') + "\r\nContent-Length: 0\r\n\r\n";
  const std::vector<FailureCase> cases = {
      {"no answer before the timeout", "", [](RequestOptions& o) { o.timeout_ms = 200; }, ETIMEDOUT,
       "deadline exceeded"},
      {"declared body over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
       [](RequestOptions& o) { o.max_body_bytes = 9; }, EMSGSIZE, "max_body_bytes (9)"},
      {"streamed body crosses the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("01234") + chunk("56789"),
       [](RequestOptions& o) { o.max_body_bytes = 7; }, EMSGSIZE, "max_body_bytes (7)"},
      {"head over the limit", big_head, [](RequestOptions& o) { o.max_header_bytes = 100; },
       EMSGSIZE, "max_header_bytes (100)"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", [](RequestOptions&) {}, EBADMSG, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<Held>();
    WireServer server(reply_and_hold(c.reply, held));
    RequestOptions options = test_options();
    c.adjust(options);
    const Result got = run_call(post_to(server, "/mcp", "{}", {}, options));
    std::string what;
    EXPECT_EQ(error_number(got, &what), c.error) << what;
    EXPECT_NE(what.find(c.what), std::string::npos) << what;
    EXPECT_TRUE(got.resumed_on_own_executor);
    EXPECT_LT(got.elapsed, 2s);
    EXPECT_TRUE(held->client_closed());
  }
}

TEST(AsyncPostWire, LimitsAdmitAResponseExactlyAtThem) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string& reply :
       {head + "0123456789", chunked_head + chunk("01234") + chunk("56789") + "0\r\n\r\n"}) {
    WireServer server(WireServer::reply_and_close(reply));
    RequestOptions options = test_options();
    options.max_body_bytes = 10;
    options.max_header_bytes = reply.find("\r\n\r\n") + 4;
    const Result got = run_call(post_to(server, "/mcp", "{}", {}, options));
    ASSERT_TRUE(got.response) << error_number(got);
    EXPECT_EQ(got.response->body, "0123456789");
  }
}

TEST(AsyncPostWire, LostConnectionsAreSystemErrors) {
  struct LostCase {
    const char* name;
    WireServer::Script script;
    int error;
  };
  const std::vector<LostCase> cases = {
      {"closed in the middle of the body",
       WireServer::reply_and_close("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"),
       ECONNRESET},
      {"closed before any answer", WireServer::reply_and_close(""), ECONNRESET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireServer server(c.script);
    std::string what;
    EXPECT_EQ(error_number(run_call(post_to(server)), &what), c.error) << what;
  }
  const std::string port = std::to_string(closed_port());
  const Result refused = run_call([&](asio::any_io_executor executor) {
    return async_post(executor, "127.0.0.1", port, "/mcp", "{}", {}, false,
                      on_engine_of(test_options(), executor));
  });
  std::string what;
  EXPECT_EQ(error_number(refused, &what), ECONNREFUSED) << what;
}
// Waits on the context's thread until the peer has read a request.
asio::awaitable<void, asio::any_io_executor> until_request_seen(const WireServer& server) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 500 && server.requests().empty(); ++i) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

TEST(AsyncPostWire, CancellationEndsTheRequestPromptly) {
  using Clock = std::chrono::steady_clock;
  // Each way of cancelling runs the call against a peer that never answers, once the peer has
  // the request, and reports when it cancelled.
  struct CancelCase {
    const char* name;
    asio::awaitable<void, asio::any_io_executor> (*run)(const WireServer&, Result&,
                                                        Clock::time_point&);
  };
  const std::vector<CancelCase> cases = {
      {"cancellation signal",
       [](const WireServer& server, Result& result,
          Clock::time_point& cancelled_at) -> asio::awaitable<void, asio::any_io_executor> {
         auto executor = co_await asio::this_coro::executor;
         asio::cancellation_signal signal;
         bool finished = false;
         asio::co_spawn(
             executor,
             [&]() -> asio::awaitable<void, asio::any_io_executor> {
               try {
                 result.response = co_await post_to(server)(executor);
               } catch (...) {
                 result.error = std::current_exception();
               }
               result.resumed_on_own_executor = !vesk::transport::on_io_thread();
               finished = true;
             },
             asio::bind_cancellation_slot(signal.slot(), asio::detached));
         co_await until_request_seen(server);
         cancelled_at = Clock::now();
         signal.emit(asio::cancellation_type::terminal);
         asio::steady_timer timer(executor);
         while (!finished) {
           timer.expires_after(1ms);
           co_await timer.async_wait(asio::use_awaitable);
         }
       }},
      {"parallel group with a timer",
       [](const WireServer& server, Result& result,
          Clock::time_point& cancelled_at) -> asio::awaitable<void, asio::any_io_executor> {
         auto executor = co_await asio::this_coro::executor;
         asio::steady_timer timer(executor);
         timer.expires_after(100ms);
         auto [order, error, response, timer_error] =
             co_await asio::experimental::make_parallel_group(
                 asio::co_spawn(executor, post_to(server)(executor), asio::experimental::deferred),
                 timer.async_wait(asio::experimental::deferred))
                 .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
         cancelled_at = Clock::now();
         (void)response;
         (void)timer_error;
         EXPECT_EQ(order[0], 1u);
         result.error = error;
         result.resumed_on_own_executor = !vesk::transport::on_io_thread();
       }},
      {"stop requested from another thread",
       [](const WireServer& server, Result& result,
          Clock::time_point& cancelled_at) -> asio::awaitable<void, asio::any_io_executor> {
         auto executor = co_await asio::this_coro::executor;
         std::stop_source stop;
         RequestOptions options = test_options();
         options.stop = stop.get_token();
         std::thread stopper([&] {
           for (int i = 0; i < 5000 && server.requests().empty(); ++i)
             std::this_thread::sleep_for(1ms);
           cancelled_at = Clock::now();
           stop.request_stop();
         });
         try {
           result.response = co_await post_to(server, "/mcp", "{}", {}, options)(executor);
         } catch (...) {
           result.error = std::current_exception();
         }
         result.resumed_on_own_executor = !vesk::transport::on_io_thread();
         stopper.join();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<Held>();
    WireServer server(reply_and_hold("", held));
    asio::io_context context;
    Result result;
    Clock::time_point cancelled_at{};
    asio::co_spawn(context, c.run(server, result, cancelled_at), asio::detached);
    context.run();
    const auto taken = Clock::now() - cancelled_at;
    std::string what;
    EXPECT_EQ(error_number(result, &what), ECANCELED) << what;
    EXPECT_LT(taken, 500ms);
    EXPECT_TRUE(result.resumed_on_own_executor);
    EXPECT_TRUE(held->client_closed());
  }
}

// Cancellation racing the answer at every moment: each call ends exactly once, with the
// answer or with ECANCELED, and nothing else goes wrong. A few workers make calls one after
// another, each raced against a timer of a different length.
TEST(AsyncPostWire, CancellationRacingTheAnswerCompletesOnce) {
  WireServer server(WireServer::keep_alive("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  constexpr int workers = 4, calls_each = 50;
  int answered = 0, cancelled = 0, other = 0;
  asio::io_context context;
  for (int worker = 0; worker < workers; ++worker) {
    asio::co_spawn(
        context,
        [&, worker]() -> asio::awaitable<void, asio::any_io_executor> {
          auto executor = co_await asio::this_coro::executor;
          asio::steady_timer timer(executor);
          for (int i = 0; i < calls_each; ++i) {
            // Every fourth call has time enough to be answered even on a busy machine.
            const int n = worker * calls_each + i;
            timer.expires_after(n % 4 == 3 ? std::chrono::microseconds(500000)
                                           : std::chrono::microseconds(n * 61 % 3000));
            auto [order, error, response, timer_error] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, post_to(server)(executor),
                                   asio::experimental::deferred),
                    timer.async_wait(asio::experimental::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)order;
            (void)timer_error;
            Result result;
            result.error = error;
            const int number = error_number(result);
            if (number == 0 && response.status == 200 && response.body == "ok")
              ++answered;
            else if (number == ECANCELED)
              ++cancelled;
            else
              ++other;
          }
        },
        asio::detached);
  }
  // Each call is raced against its timer, so run() ends; the frames read the counters above.
  context.run();
  EXPECT_EQ(answered + cancelled, workers * calls_each);
  EXPECT_EQ(other, 0);
  EXPECT_GT(cancelled, 0);
  EXPECT_GT(answered, 0);
}

TEST(AsyncPostWire, SequentialCallsReuseOneConnection) {
  WireServer server(WireServer::keep_alive("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  for (int i = 0; i < 3; ++i) {
    const Result got = run_call(post_to(server));
    ASSERT_TRUE(got.response) << error_number(got);
    EXPECT_EQ(got.response->body, "ok");
  }
  EXPECT_EQ(server.requests().size(), 3u);
  // Each call runs on a context of its own, and an executor's engine is that context's alone.
  EXPECT_EQ(server.connections(), on_executor_engine ? 3 : 1);
}

TEST(AsyncPostWire, ArgumentsAreCopiedBeforeTheCallIsAwaited) {
  WireServer server(WireServer::reply_and_close(empty_ok));
  const Result got = run_call([&](asio::any_io_executor executor) {
    std::string host = "127.0.0.1", port = port_of(server), target = "/late", body = "kept";
    auto call = async_post(executor, host, port, target, body, {}, false,
                           on_engine_of(test_options(), executor));
    for (std::string* text : {&host, &port, &target, &body}) text->assign(64, 'x');
    return call;
  });
  ASSERT_TRUE(got.response) << error_number(got);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("POST /late HTTP/1.1\r\n"));
  EXPECT_TRUE(server.requests()[0].ends_with("\r\n\r\nkept"));
}

struct SinkFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(AsyncPostWire, StreamedCallEndsWhenTheSinkSaysSo) {
  // An event stream that the server keeps open after its answer.
  const std::string stream_head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string first_event = "data: {\"id\":1}\n\n";
  struct Seen {
    int heads = 0;
    std::string body;
  };
  struct SinkCase {
    const char* name;
    bool (*on_head)(Seen&);
    bool (*on_body)(Seen&);
    std::size_t max_body_bytes;
    int error;          // 0: the call yields the head
    bool sink_failure;  // the sink's own exception comes out of the call
    std::string body;   // what on_body saw
  };
  auto go_on = [](Seen&) { return true; };
  const std::vector<SinkCase> cases = {
      {"stop after the first event", go_on,
       [](Seen& seen) { return seen.body.find("\n\n") == std::string::npos; }, 1 << 20, 0, false,
       first_event},
      {"stop at the head", [](Seen&) { return false; }, go_on, 1 << 20, 0, false, ""},
      {"throw at the head", [](Seen&) -> bool { throw SinkFailure("head refused"); }, go_on,
       1 << 20, 0, true, ""},
      {"throw in the body", go_on, [](Seen&) -> bool { throw SinkFailure("body refused"); },
       1 << 20, 0, true, first_event},
      {"stream over the body limit", go_on, go_on, 4, EMSGSIZE, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<Held>();
    WireServer server(reply_and_hold(stream_head + chunk(first_event), held));
    auto seen = std::make_shared<Seen>();
    ResponseSink sink;
    sink.on_head = [seen, &c](const HttpResponse& head) {
      ++seen->heads;
      EXPECT_EQ(head.status, 200);
      EXPECT_EQ(head.get_header("content-type"), "text/event-stream");
      // On an executor's engine the sink runs where the call is awaited.
      EXPECT_NE(vesk::transport::on_io_thread(), on_executor_engine);
      return c.on_head(*seen);
    };
    sink.on_body = [seen, &c](std::string_view chunk) {
      seen->body.append(chunk);
      return c.on_body(*seen);
    };
    RequestOptions options = test_options();
    options.max_body_bytes = c.max_body_bytes;
    const Result got = run_call([&](asio::any_io_executor executor) {
      return async_post_streamed(executor, "127.0.0.1", port_of(server), "/mcp", "{}", {}, false,
                                 on_engine_of(options, executor), sink);
    });
    EXPECT_LT(got.elapsed, 2s);
    EXPECT_TRUE(got.resumed_on_own_executor);
    EXPECT_TRUE(held->client_closed());
    EXPECT_EQ(seen->heads, 1);
    EXPECT_EQ(seen->body, c.body);
    if (c.sink_failure) {
      EXPECT_THROW(std::rethrow_exception(got.error), SinkFailure);
    } else if (c.error) {
      EXPECT_EQ(error_number(got), c.error);
    } else {
      ASSERT_TRUE(got.response) << error_number(got);
      EXPECT_EQ(got.response->status, 200);
      EXPECT_EQ(got.response->get_header("content-type"), "text/event-stream");
      EXPECT_TRUE(got.response->body.empty());
    }
  }
}

// Starts a call that a silent peer never answers and exits the process while it is in flight.
[[noreturn]] void exit_during_a_call() {
  // The peer takes the connection into its backlog and has no thread of its own.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 4);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // exit() unwinds no stack, so the context and its thread live on while the process tears the
  // engine down.
  // Static, so that LeakSanitizer still finds it when the thread's frames are on its fake stack.
  static auto* const context = new asio::io_context;
  RequestOptions options = on_engine_of({}, context->get_executor());
  options.timeout_ms = 0;
  asio::co_spawn(*context,
                 async_post(context->get_executor(), "127.0.0.1",
                            std::to_string(ntohs(address.sin_port)), "/", "{}", {}, false, options),
                 asio::detached);
  std::thread([] { context->run(); }).detach();
  pollfd waiting{listener, POLLIN, 0};
  const bool connected =
      ::poll(&waiting, 1, 5000) == 1 && ::accept(listener, nullptr, nullptr) >= 0;
  std::this_thread::sleep_for(20ms);
  std::exit(connected ? 0 : 3);
}

TEST(AsyncPostExit, ACallInFlightAtExitDoesNotCrash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_during_a_call(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane::async::test
