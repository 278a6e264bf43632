// The engine reuses the easy handle of a finished request for the next one: whatever one request
// set (method, body, headers, callbacks) must be gone for the next, on the very same handle and
// connection.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/transport/fetch.hpp"
#include "tests/transport/wire_server.hpp"
#include "transport/transport.hpp"

namespace vesk::transport::test {
namespace {

// Answers every request on a keep-alive connection with its own target as the body (no body for
// HEAD), so that a body delivered to the wrong request shows.
WireServer::Script echo_target() {
  return [](WireServer::Connection& connection) {
    for (std::string request; !(request = connection.read_request()).empty();) {
      const auto start = request.find(' ') + 1;
      const std::string target = request.substr(start, request.find(' ', start) - start);
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) + "\r\n\r\n";
      connection.send(request.starts_with("HEAD ") ? head : head + target);
    }
  };
}

bool has_line(const std::string& request, const std::string& line) {
  return request.find("\r\n" + line + "\r\n") != std::string::npos;
}

bool names_header(const std::string& request, const std::string& name) {
  return request.find("\r\n" + name + ":") != std::string::npos;
}

struct Step {
  const char* method;
  const char* path;
  std::vector<Header> headers;
  std::string body;
  const char* request_line;  // what must go out, then no header or body of another step
};

TEST(TransportHandles, BackToBackRequestsSendOnlyTheirOwnSettings) {
  const std::vector<Header> custom = {{"X-One", "1"}, {"Accept", "text/plain"}};
  const std::vector<Step> steps = {
      {"POST", "/a", custom, "first", "POST /a HTTP/1.1"},
      {"POST", "/b", custom, "again", "POST /b HTTP/1.1"},  // the same header lines
      {"GET", "/c", {}, "", "GET /c HTTP/1.1"},
      {"HEAD", "/d", {}, "", "HEAD /d HTTP/1.1"},
      {"GET", "/e", {}, "", "GET /e HTTP/1.1"},  // a body again after HEAD
      {"DELETE", "/f", {{"X-Two", "2"}}, "", "DELETE /f HTTP/1.1"},
      {"POST", "/g", {}, "second", "POST /g HTTP/1.1"},  // not DELETE any more
      {"GET", "/h", custom, "", "GET /h HTTP/1.1"},
  };
  WireServer server(echo_target());
  Transport transport{TransportOptions{}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.path);
    HttpRequest request = get(server.url(step.path));
    request.method = step.method;
    request.headers = step.headers;
    request.body = step.body;
    const Fetched got = fetch(transport, request);
    ASSERT_EQ(got.outcome.status, Status::Ok) << got.outcome.message;
    EXPECT_EQ(got.body, std::string(step.method) == "HEAD" ? "" : step.path);
    ASSERT_EQ(got.heads.size(), 1u);

    const std::string sent = server.requests().back();
    EXPECT_TRUE(sent.starts_with(std::string(step.request_line) + "\r\n")) << sent;
    for (const Header& header : step.headers)
      EXPECT_TRUE(has_line(sent, header.name + ": " + header.value)) << sent;
    const bool carries_custom = step.headers.size() == custom.size();
    EXPECT_EQ(names_header(sent, "X-One"), carries_custom) << sent;
    EXPECT_EQ(names_header(sent, "Accept"), carries_custom) << sent;
    EXPECT_EQ(names_header(sent, "X-Two"), std::string(step.path) == "/f") << sent;
    EXPECT_FALSE(names_header(sent, "User-Agent")) << sent;
    EXPECT_FALSE(names_header(sent, "Content-Type")) << sent;
    const std::string method = step.method;
    if (method == "GET" || method == "HEAD")
      EXPECT_FALSE(names_header(sent, "Content-Length")) << sent;
    else
      EXPECT_TRUE(has_line(sent, "Content-Length: " + std::to_string(step.body.size()))) << sent;
    EXPECT_TRUE(sent.ends_with("\r\n\r\n" + step.body)) << sent;
  }
  EXPECT_EQ(server.requests().size(), steps.size());
  EXPECT_EQ(server.connections(), 1);
}

// Requests in flight together take different handles, and a failed request's handle is not kept:
// a request after a refused one and after a timed-out one still gets its own answer.
TEST(TransportHandles, ConcurrentAndFailedRequestsKeepTheirOwnCallbacks) {
  WireServer server(echo_target());
  WireServer silent(WireServer::silent());
  Transport transport{TransportOptions{}};

  HttpRequest stalled = get(silent.url("/stalled"));
  stalled.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  EXPECT_EQ(fetch(transport, stalled).outcome.status, Status::TimedOut);
  HttpRequest refused = get(server.url("/refused"));
  refused.headers = {{"Bad\r\nHeader", "x"}};
  EXPECT_EQ(fetch(transport, refused).outcome.status, Status::Failed);

  constexpr int count = 40;
  struct Seen {
    std::string body;
    std::atomic<int> completions{0};
  };
  std::vector<std::shared_ptr<Seen>> seen;
  std::vector<Operation> operations;
  for (int i = 0; i < count; ++i) {
    auto mine = std::make_shared<Seen>();
    seen.push_back(mine);
    Callbacks callbacks;
    callbacks.on_data = [mine](std::string_view bytes) {
      mine->body.append(bytes);
      return true;
    };
    callbacks.on_complete = [mine](const Outcome&) { ++mine->completions; };
    HttpRequest request = bounded(get(server.url("/n" + std::to_string(i))));
    // Every other request carries a header of its own, so lists of both kinds are pooled.
    if (i % 2) request.headers = {{"X-Index", std::to_string(i)}};
    operations.push_back(transport.start(std::move(request), std::move(callbacks)));
  }
  for (int i = 0; i < count; ++i) {
    const Outcome outcome = operations[i].join();
    EXPECT_EQ(outcome.status, Status::Ok) << outcome.message;
    EXPECT_EQ(seen[i]->body, "/n" + std::to_string(i));
    EXPECT_EQ(seen[i]->completions, 1);
  }
  for (const std::string& sent : server.requests()) {
    const auto start = sent.find("/n");
    if (start == std::string::npos) continue;
    const int index = std::stoi(sent.substr(start + 2));
    EXPECT_EQ(names_header(sent, "X-Index"), index % 2 == 1) << sent;
    if (index % 2) {
      EXPECT_TRUE(has_line(sent, "X-Index: " + std::to_string(index))) << sent;
    }
  }
}

// A loop that starts each request from the previous one's on_complete: requests answered by a
// server, and a long run of requests that fail before sending, each of which completes at once.
// Every request completes exactly once, in order, and the failing run does not nest on the stack.
TEST(TransportHandles, RequestsStartedFromOnCompleteRunInTurn) {
  WireServer server(echo_target());
  Transport transport{TransportOptions{}};
  constexpr int answered = 50;
  constexpr int refused = 20000;
  struct Chain {
    Transport* transport;
    std::string url;
    int started = 0;
    int completed = 0;
    int ok = 0;
    std::string bodies;
    std::promise<void> done;
  };
  auto chain = std::make_shared<Chain>();
  chain->transport = &transport;
  chain->url = server.url("/");
  struct Next {
    static void start(const std::shared_ptr<Chain>& chain) {
      const int index = chain->started++;
      HttpRequest request = bounded(get(chain->url + std::to_string(index)));
      if (index >= answered) request.method = "NOT A METHOD";
      Callbacks callbacks;
      callbacks.on_data = [chain](std::string_view bytes) {
        chain->bodies.append(bytes);
        return true;
      };
      callbacks.on_complete = [chain, index](const Outcome& outcome) {
        EXPECT_EQ(chain->completed++, index);
        if (outcome.status == Status::Ok) ++chain->ok;
        if (chain->started < answered + refused)
          start(chain);
        else
          chain->done.set_value();
      };
      chain->transport->start(std::move(request), std::move(callbacks)).detach();
    }
  };
  auto done = chain->done.get_future();
  Next::start(chain);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(chain->completed, answered + refused);
  EXPECT_EQ(chain->ok, answered);
  std::string expected;
  for (int i = 0; i < answered; ++i) expected += "/" + std::to_string(i);
  EXPECT_EQ(chain->bodies, expected);
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace vesk::transport::test
