// Hook JSON-RPC transports over a client of a real child process
// (ops_test_server): envelope checks, forwarding, error envelopes, deadlines
// and cancellation.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hooks/hook_request.hpp"
#include "hooks/json_rpc_transport.hpp"
#include "interfaces/run_sync.hpp"
#include "mcp/client.hpp"
#include "tests/support/session_layout.hpp"

namespace orvane::mcp {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

std::shared_ptr<MCPClient> start_client() {
  if (orvane::test::sessions_on_caller_executor)
    return std::make_shared<MCPClient>(orvane::test::plain_launch({ORVANE_OPS_TEST_SERVER}));
  return std::make_shared<MCPClient>(std::vector<std::string>{ORVANE_OPS_TEST_SERVER});
}

std::shared_ptr<graph::CancelToken> cancelled_token() {
  auto token = std::make_shared<graph::CancelToken>();
  token->cancel();
  return token;
}

struct Outcome {
  std::optional<json> response;
  std::string error;            // what() of the exception, if one was thrown
  bool protocol_error = false;  // ...and it was an RpcProtocolError
};

Outcome run_request(RpcTransport& transport, RpcRequest request) {
  Outcome outcome;
  try {
    outcome.response = json::parse(
        async::run_sync<std::string>(transport.request_async(std::move(request)), nullptr));
  } catch (const RpcProtocolError& e) {
    outcome.error = e.what();
    outcome.protocol_error = true;
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  return outcome;
}

TEST(HookTransports, NullClientIsRefused) {
  const char* text = "Hook RPC transport requires an MCP client";
  try {
    StdioJsonRpcTransport transport(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), text);
  }
  try {
    HttpJsonRpcTransport transport(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), text);
  }
}

constexpr const char* kInvalidEnvelope = "Hook RPC transport received invalid JSON-RPC envelope";

TEST(HookTransports, RequestTable) {
  auto client = start_client();
  StdioJsonRpcTransport stdio(client);
  HttpJsonRpcTransport http(client);
  const auto future = clock::now() + 30s;
  const auto past = clock::now() - 1ms;
  struct Case {
    const char* what;
    std::string payload;
    clock::time_point deadline;
    std::shared_ptr<graph::CancelToken> token;
    json response;  // null when an error is expected
    std::string error;
    bool protocol_error;
  } cases[] = {
      {"string id echoed, params forwarded",
       R"({"jsonrpc":"2.0","id":"7","method":"test/echo","params":{"x":1}})", future, nullptr,
       json{{"jsonrpc", "2.0"}, {"id", "7"}, {"result", {{"params", {{"x", 1}}}}}}, "", false},
      {"null params forwarded as null",
       R"({"jsonrpc":"2.0","id":"n","method":"test/echo","params":null})", future,
       std::make_shared<graph::CancelToken>(),
       json{{"jsonrpc", "2.0"}, {"id", "n"}, {"result", {{"params", nullptr}}}}, "", false},
      {"server error becomes -32000 with the client's message",
       R"({"jsonrpc":"2.0","id":"e","method":"no/such","params":[]})", future, nullptr,
       json{{"jsonrpc", "2.0"},
            {"id", "e"},
            {"error", {{"code", -32000}, {"message", "MCP JSON-RPC error: method not found"}}}},
       "", false},
      {"numeric id", R"({"jsonrpc":"2.0","id":7,"method":"test/echo","params":{}})", future,
       nullptr, nullptr, kInvalidEnvelope, true},
      {"missing params", R"({"jsonrpc":"2.0","id":"1","method":"test/echo"})", future, nullptr,
       nullptr, kInvalidEnvelope, true},
      {"null jsonrpc", R"({"jsonrpc":null,"id":"1","method":"m","params":{}})", future, nullptr,
       nullptr, kInvalidEnvelope, true},
      {"numeric jsonrpc", R"({"jsonrpc":2,"id":"1","method":"m","params":{}})", future, nullptr,
       nullptr, kInvalidEnvelope, true},
      {"wrong version", R"({"jsonrpc":"1.0","id":"1","method":"m","params":{}})", future, nullptr,
       nullptr, kInvalidEnvelope, true},
      {"no jsonrpc", R"({"id":"1","method":"m","params":{}})", future, nullptr, nullptr,
       kInvalidEnvelope, true},
      {"numeric method", R"({"jsonrpc":"2.0","id":"1","method":5,"params":{}})", future, nullptr,
       nullptr, kInvalidEnvelope, true},
      {"not an object", R"([{"jsonrpc":"2.0"}])", future, nullptr, nullptr, kInvalidEnvelope, true},
      {"not JSON", "{\"jsonrpc\":", future, nullptr, nullptr,
       "Hook RPC transport received invalid request JSON", true},
      {"cancelled before dispatch, checked first", "not JSON", past, cancelled_token(), nullptr,
       "hook RPC cancelled before transport dispatch", false},
      {"deadline passed before dispatch, checked before parsing", "not JSON", past, nullptr,
       nullptr, "hook RPC deadline elapsed before transport dispatch", false},
  };
  for (RpcTransport* transport :
       {static_cast<RpcTransport*>(&stdio), static_cast<RpcTransport*>(&http)}) {
    for (const Case& c : cases) {
      const Outcome outcome = run_request(*transport, RpcRequest{c.payload, c.deadline, c.token});
      if (c.response.is_null()) {
        EXPECT_EQ(outcome.error, c.error) << c.what;
        EXPECT_EQ(outcome.protocol_error, c.protocol_error) << c.what;
      } else {
        EXPECT_EQ(outcome.response, c.response) << c.what << ": " << outcome.error;
      }
    }
  }
}

TEST(HookTransports, ShutDownClientIsAnErrorEnvelope) {
  auto client = start_client();
  StdioJsonRpcTransport transport(client);
  client->shutdown();
  const Outcome outcome = run_request(
      transport, RpcRequest{R"({"jsonrpc":"2.0","id":"s","method":"test/echo","params":{}})",
                            clock::now() + 10s, nullptr});
  EXPECT_EQ(outcome.response,
            (json{{"jsonrpc", "2.0"},
                  {"id", "s"},
                  {"error", {{"code", -32000}, {"message", "MCP client has been shut down"}}}}));
}

TEST(HookTransports, DeadlineReachedInFlightIsThrownNotWrapped) {
  auto client = start_client();
  HttpJsonRpcTransport transport(client);
  const auto started = clock::now();
  const Outcome outcome = run_request(
      transport,
      RpcRequest{R"({"jsonrpc":"2.0","id":"d","method":"test/slow","params":{"ms":2000}})",
                 started + 100ms, nullptr});
  EXPECT_FALSE(outcome.response) << outcome.response->dump();
  EXPECT_EQ(outcome.error, "MCP RPC deadline elapsed");
  EXPECT_LT(clock::now() - started, 1500ms);
}

TEST(HookTransports, CancelInFlightIsThrownNotWrapped) {
  auto client = start_client();
  StdioJsonRpcTransport transport(client);
  auto token = std::make_shared<graph::CancelToken>();
  std::thread canceller([token] {
    std::this_thread::sleep_for(50ms);
    token->cancel();
  });
  const auto started = clock::now();
  const Outcome outcome = run_request(
      transport,
      RpcRequest{R"({"jsonrpc":"2.0","id":"c","method":"test/slow","params":{"ms":2000}})",
                 started + 30s, token});
  canceller.join();
  EXPECT_FALSE(outcome.response);
  EXPECT_EQ(outcome.error, "MCP RPC cancelled");
  EXPECT_LT(clock::now() - started, 1500ms);
}

// The request is a temporary and the transport is gone before the request
// runs: the coroutine owns both the request and its client.
TEST(HookTransports, RequestOutlivesItsTransport) {
  asio::io_context context;
  std::string text;
  {
    auto transport = std::make_unique<StdioJsonRpcTransport>(start_client());
    asio::co_spawn(context,
                   transport->request_async(
                       RpcRequest{std::string(R"({"jsonrpc":"2.0","id":"long-lived-request-id",)") +
                                      R"("method":"test/echo","params":{"k":"v"}})",
                                  clock::now() + 10s, nullptr}),
                   [&](std::exception_ptr error, std::string response) {
                     EXPECT_FALSE(error);
                     text = std::move(response);
                   });
  }
  context.run();
  EXPECT_EQ(json::parse(text), (json{{"jsonrpc", "2.0"},
                                     {"id", "long-lived-request-id"},
                                     {"result", {{"params", {{"k", "v"}}}}}}));
}

// A forwarded failure's message is any exception's text, an HTTP error body
// included, so it may hold bytes that are not UTF-8; the error envelope is
// still JSON, with those bytes replaced.
TEST(HookTransports, ErrorEnvelopeCarriesMessagesThatAreNotUtf8) {
  const std::string text =
      detail::hook_error_text("7", "MCP error (HTTP 500) for http://h:80/mcp: \xFF\xC3(ok");
  EXPECT_EQ(json::parse(text),
            (json{{"jsonrpc", "2.0"},
                  {"id", "7"},
                  {"error",
                   {{"code", -32000},
                    {"message",
                     "MCP error (HTTP 500) for http://h:80/mcp: \xEF\xBF\xBD\xEF\xBF\xBD(ok"}}}}));
}

}  // namespace
}  // namespace orvane::mcp
