// The Dispatcher alone: what each kind of message that a transport hands it becomes, and what
// a flood of them that outruns the event thread leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/session/dispatcher.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::json;
using orvane::mcp::ClientHandlers;
using orvane::mcp::detail::Dispatcher;

// What the dispatcher sends back, collected from any thread.
class Sent {
 public:
  Dispatcher::Sender sender() {
    return [this](json message) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
      changed_.notify_all();
    };
  }
  // The messages once there are `count` of them (bounded wait).
  std::vector<json> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return messages_.size() >= count; });
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> messages_;
};

json error_answer(json id, int code, const std::string& text) {
  return {
      {"jsonrpc", "2.0"}, {"id", std::move(id)}, {"error", {{"code", code}, {"message", text}}}};
}

ClientHandlers roots_and_listeners(std::vector<std::string>* seen, std::mutex* mutex) {
  ClientHandlers handlers;
  handlers.roots = [] { return std::vector<orvane::mcp::Root>{{"file:///r", std::nullopt}}; };
  handlers.sampling = [](const orvane::mcp::SamplingRequest&) {
    return orvane::mcp::SamplingResult{};
  };
  handlers.on_notification = [seen, mutex](const std::string& method, const json&) {
    std::lock_guard lock(*mutex);
    seen->push_back(method);
  };
  return handlers;
}

// Each case delivers one message and states what goes back to the server and what reaches
// the waiter of id 7 and the listeners.
TEST(Dispatcher, RoutesEachKindOfMessage) {
  struct Case {
    const char* what;
    bool with_handlers;
    json message;
    std::optional<json> sent;      // the one answer to the server, if any
    bool answered_waiter = false;  // the waiter of id 7 got the message
    const char* heard = nullptr;   // the notification a listener got
  };
  const json ok = {{"jsonrpc", "2.0"}, {"id", 7}, {"result", json::object()}};
  const std::vector<Case> cases = {
      {"a response goes to its waiter", false, ok, std::nullopt, true},
      {"a response to nobody is dropped",
       false,
       {{"jsonrpc", "2.0"}, {"id", 8}, {"result", 1}},
       std::nullopt},
      {"a response with a string id is dropped",
       false,
       {{"jsonrpc", "2.0"}, {"id", "7"}, {"result", 1}},
       std::nullopt},
      {"ping is answered without any handler",
       false,
       {{"jsonrpc", "2.0"}, {"id", "p"}, {"method", "ping"}},
       json{{"jsonrpc", "2.0"}, {"id", "p"}, {"result", json::object()}}},
      {"a request without its handler is refused",
       false,
       {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "roots/list"}},
       error_answer(3, -32601, "Method not found")},
      {"an unknown request is refused",
       true,
       {{"jsonrpc", "2.0"}, {"id", 4}, {"method", "no/such"}},
       error_answer(4, -32601, "Method not found")},
      {"a request goes to its handler",
       true,
       {{"jsonrpc", "2.0"}, {"id", 5}, {"method", "roots/list"}},
       json{{"jsonrpc", "2.0"}, {"id", 5}, {"result", {{"roots", {{{"uri", "file:///r"}}}}}}}},
      {"params the request's record refuses are invalid params",
       true,
       {{"jsonrpc", "2.0"}, {"id", 6}, {"method", "sampling/createMessage"}, {"params", 1}},
       error_answer(6, -32602, "MCP sampling params must be an object")},
      {"a method that is not a string is an invalid request",
       false,
       {{"jsonrpc", "2.0"}, {"id", 9}, {"method", 1}},
       error_answer(9, -32600, "Invalid Request")},
      {"a notification goes to its listener",
       true,
       {{"jsonrpc", "2.0"}, {"method", "notifications/custom"}},
       std::nullopt,
       false,
       "notifications/custom"},
      {"a notification without a listener is dropped",
       false,
       {{"jsonrpc", "2.0"}, {"method", "notifications/custom"}},
       std::nullopt},
      {"what is not an object is dropped", true, json::array({1, 2}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> heard;
    std::mutex heard_mutex;
    Dispatcher dispatcher(c.with_handlers ? roots_and_listeners(&heard, &heard_mutex)
                                          : ClientHandlers{});
    Sent sent;
    dispatcher.bind(sent.sender());
    std::atomic<bool> waiter_called{false};
    dispatcher.expect(7, [&](json response) {
      EXPECT_EQ(response, ok);
      waiter_called = true;
    });
    dispatcher.deliver(c.message);
    if (c.sent) {
      const std::vector<json> out = sent.wait_for(1);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0], *c.sent);
    }
    dispatcher.shutdown();  // runs what the event thread holds, then stops it
    EXPECT_EQ(sent.wait_for(0).size(), c.sent ? 1u : 0u);
    EXPECT_EQ(waiter_called.load(), c.answered_waiter);
    std::lock_guard lock(heard_mutex);
    EXPECT_EQ(heard, c.heard ? std::vector<std::string>{c.heard} : std::vector<std::string>{});
  }
}

// A handler that holds the event thread: beyond max_queued_events waiting behind it, requests
// are answered with an error at once and notifications are dropped; what was queued runs in
// order once the handler lets go.
TEST(Dispatcher, AFloodBeyondTheQueueIsRefusedNotStored) {
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool open = false;
  std::atomic<int> roots_calls{0};
  std::atomic<int> notifications{0};
  ClientHandlers handlers;
  handlers.roots = [&] {
    if (roots_calls++ == 0) {
      std::unique_lock lock(gate_mutex);
      gate_changed.wait_for(lock, 10s, [&] { return open; });
    }
    return std::vector<orvane::mcp::Root>{};
  };
  handlers.on_notification = [&](const std::string&, const json&) { ++notifications; };
  Dispatcher dispatcher(handlers);
  Sent sent;
  dispatcher.bind(sent.sender());

  dispatcher.deliver({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "roots/list"}});
  // Wait until the first request holds the event thread, so that the queue counts exactly.
  for (int i = 0; i < 500 && roots_calls.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(roots_calls.load(), 1);
  const int queued = static_cast<int>(Dispatcher::max_queued_events);
  for (int i = 1; i <= queued; ++i)
    dispatcher.deliver({{"jsonrpc", "2.0"}, {"id", i}, {"method", "roots/list"}});
  dispatcher.deliver({{"jsonrpc", "2.0"}, {"id", "over"}, {"method", "roots/list"}});
  dispatcher.deliver({{"jsonrpc", "2.0"}, {"method", "notifications/custom"}});
  // ping needs no event thread: answered even now.
  dispatcher.deliver({{"jsonrpc", "2.0"}, {"id", "ping"}, {"method", "ping"}});

  std::vector<json> out = sent.wait_for(2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], error_answer("over", -32603, "MCP client cannot take the request now"));
  EXPECT_EQ(out[1]["id"], "ping");

  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_changed.notify_all();
  out = sent.wait_for(2 + static_cast<std::size_t>(queued) + 1);
  ASSERT_EQ(out.size(), 2u + static_cast<std::size_t>(queued) + 1);
  // The held request first, then the queued ones in arrival order.
  for (int i = 0; i <= queued; ++i) EXPECT_EQ(out[2 + i]["id"], i) << i;
  dispatcher.shutdown();
  EXPECT_EQ(notifications.load(), 0) << "the notification beyond the queue was dropped";
  EXPECT_EQ(roots_calls.load(), queued + 1);
}

}  // namespace
