#pragma once
// The in-process fake server and helpers shared by the handshake and tool
// tests of ProtocolSession. Each test program includes it once.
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

#include "mcp/session/protocol_session.hpp"
#include "mcp/session/session_controls.hpp"

namespace orvane::mcp::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline json reply(const json& request, json result) {
  json response = json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = request["id"];
  response["result"] = std::move(result);
  return response;
}

inline json error_reply(const json& request, int code, const std::string& message) {
  json error = json::object();
  error["code"] = code;
  error["message"] = message;
  json response = json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = request["id"];
  response["error"] = std::move(error);
  return response;
}

inline json initialize_answer(const std::string& version) {
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", json::object()}}},
          {"serverInfo", {{"name", "fake"}, {"version", "9"}}}};
}

// A thread-safe fake server. Every request and notification lands in `wire`
// in the order sent; requests are answered by `answer` (the whole response
// object), which by default completes the handshake and fails otherwise.
class FakeServer : public Transport, public orvane::mcp::detail::SessionControls {
 public:
  using Answer = std::function<json(const json& request)>;

  asio::awaitable<json, asio::any_io_executor> exchange(
      json request, Clock::time_point deadline,
      std::shared_ptr<graph::CancelToken> cancel) override {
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
      // Parks the handshake until released, shut down, or ended by the
      // request's deadline or token as a real transport ends it (bounded, so
      // a broken test cannot hang).
      const auto limit = Clock::now() + 10s;
      while (hold_initialize.load() && !shut_.load() && Clock::now() < limit) {
        if (Clock::now() >= deadline)
          throw MCPTransportError(MCPFailure::Timeout, "MCP RPC deadline elapsed", 0);
        if (cancel && cancel->is_cancelled())
          throw MCPTransportError(MCPFailure::Cancelled, "MCP RPC cancelled", 0);
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    if (shut_.load()) throw MCPTransportError(MCPFailure::Closed, "fake closed", 0);
    co_return answer(request);
  }

  void post(json message) override {
    std::lock_guard lock(mutex_);
    wire_.push_back(std::move(message));
  }

  asio::awaitable<void, asio::any_io_executor> send(json message) override {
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
inline FakeServer::Answer tools_server(std::function<json(const json& params)> list,
                                       std::function<json(const json& params)> call = nullptr) {
  return [list, call](const json& request) {
    const json& params = request["params"];
    if (request["method"] == "initialize") return reply(request, initialize_answer("2025-11-25"));
    if (request["method"] == "tools/list" && list) return reply(request, list(params));
    if (request["method"] == "tools/call" && call) return reply(request, call(params));
    return error_reply(request, -32601, "no such method");
  };
}

inline json tool(const std::string& name, json output_schema = nullptr) {
  json definition = {{"name", name}, {"inputSchema", {{"type", "object"}}}};
  if (!output_schema.is_null()) definition["outputSchema"] = std::move(output_schema);
  return definition;
}

inline json page(std::vector<json> tools, std::optional<std::string> next = std::nullopt) {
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

}  // namespace
}  // namespace orvane::mcp::detail
