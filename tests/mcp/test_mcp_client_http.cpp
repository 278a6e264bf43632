// The client, URL tools and the HTTP hook transport over streamable HTTP,
// against a small MCP server of our own on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hooks/json_rpc_transport.hpp"
#include "interfaces/run_sync.hpp"
#include "mcp/client.hpp"
#include "tests/mcp/http/http_test_layout.hpp"

namespace orvane::mcp {
namespace {

using namespace std::chrono_literals;

// Answers JSON-RPC posts with JSON bodies: one tool, "greet"; every
// "initialize" opens a new MCP session with an id of its own. "test/hang"
// answers only once the session has ended or its "notifications/cancelled"
// came (at most 5 s). A DELETE is seen as the method "DELETE".
class HttpMcpServer {
 public:
  struct Seen {
    std::string method;
    std::string session_id;  // the request's Mcp-Session-Id
    std::string token;       // the request's X-Token
    json id = nullptr;
    json params = nullptr;
  };

  HttpMcpServer() {
    server_.Post("/mcp", [this](const httplib::Request& request, httplib::Response& response) {
      answer(request, response);
    });
    server_.Delete("/mcp", [this](const httplib::Request& request, httplib::Response& response) {
      record({"DELETE", request.get_header_value("Mcp-Session-Id"), ""});
      response.status = 200;
    });
    // One request per connection: an idle keep-alive connection would hold
    // stop() for the server's whole keep-alive timeout.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() before the loop runs would be lost, and the join would hang.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!server_.is_running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ~HttpMcpServer() {
    server_.stop();
    thread_.join();
  }

  // Without the path: the client completes it with "/mcp".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Waits until a request of `method` has been seen.
  bool wait_for(const std::string& method) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] {
      for (const Seen& s : seen_) {
        if (s.method == method) return true;
      }
      return false;
    });
  }

 private:
  void record(Seen seen) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
    changed_.notify_all();
  }

  void answer(const httplib::Request& request, httplib::Response& response) {
    const json message = json::parse(request.body);
    const std::string method = message.value("method", std::string());
    std::string session_id;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({method, request.get_header_value("Mcp-Session-Id"),
                       request.get_header_value("X-Token"), message.value("id", json()),
                       message.value("params", json())});
      changed_.notify_all();
      if (method == "initialize") session_id = "session-" + std::to_string(++sessions_);
    }
    if (!message.contains("id")) {
      response.status = 202;
      return;
    }
    json reply = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
    const json params = message.value("params", json::object());
    if (method == "initialize") {
      response.set_header("Mcp-Session-Id", session_id);
      reply["result"] = {{"protocolVersion", "2025-11-25"},
                         {"capabilities", {{"tools", json::object()}}},
                         {"serverInfo", {{"name", "http-test-server"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      reply["result"] = {{"tools",
                          {{{"name", "greet"},
                            {"description", "says hello"},
                            {"inputSchema", {{"type", "object"}}}}}}};
    } else if (method == "tools/call") {
      const std::string who = params.value("arguments", json::object()).value("who", "nobody");
      reply["result"] = {{"content", {{{"type", "text"}, {"text", "hello " + who}}}}};
    } else if (method == "test/echo") {
      reply["result"] = {{"params", params}};
    } else if (method == "test/hang") {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 5s, [&] {
        for (const Seen& s : seen_) {
          if (s.method == "DELETE" || s.method == "notifications/cancelled") return true;
        }
        return false;
      });
      reply["result"] = json::object();
    } else {
      reply["error"] = {{"code", -32601}, {"message", "method not found"}};
    }
    response.set_content(reply.dump(), "application/json");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  int sessions_ = 0;
};

TEST(MCPClientOverHttp, ToolsHeadersAndHooks) {
  HttpMcpServer server;
  MCPClientConfig config;
  config.headers = {{"X-Token", "secret"}};
  auto client = std::make_shared<MCPClient>(server.url(), orvane::test::in_test_layout(config));
  std::vector<std::unique_ptr<Tool>> tools = client->get_tools();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]->execute({{"who", "you"}}), "hello you");

  HttpJsonRpcTransport hooks(client);
  const std::string response = async::run_sync<std::string>(
      hooks.request_async(
          RpcRequest{R"({"jsonrpc":"2.0","id":"h","method":"test/echo","params":[1]})",
                     std::chrono::steady_clock::now() + 10s, nullptr}),
      nullptr);
  EXPECT_EQ(json::parse(response),
            (json{{"jsonrpc", "2.0"}, {"id", "h"}, {"result", {{"params", {1}}}}}));

  const std::vector<HttpMcpServer::Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "initialize");
  EXPECT_EQ(seen[1].method, "notifications/initialized");
  for (const auto& request : seen) EXPECT_EQ(request.token, "secret") << request.method;
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].session_id, "session-1");
}

TEST(MCPToolAdapterOverHttp, EachCallOfAUrlToolOpensItsOwnSession) {
  HttpMcpServer server;
  MCPTool tool(server.url(), "greet", "says hello", json{{"type", "object"}});
  EXPECT_EQ(tool.execute({{"who", "a"}}), "hello a");
  EXPECT_EQ(tool.execute({{"who", "b"}}), "hello b");

  std::vector<std::string> calls;  // method@session of every request that carries a session
  int handshakes = 0;
  for (const auto& request : server.seen()) {
    if (request.method == "initialize") ++handshakes;
    if (request.method == "tools/call") calls.push_back(request.session_id);
  }
  EXPECT_EQ(handshakes, 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"session-1", "session-2"}));
}

// A client shut down while a call is in flight tells the server that the call
// is given up before it ends the session, also when the call's token was
// cancelled just before.
TEST(MCPClientOverHttp, ShutdownCancelsCallsInFlightBeforeEndingTheSession) {
  for (const bool cancel_first : {false, true}) {
    SCOPED_TRACE(cancel_first ? "token first" : "shutdown only");
    HttpMcpServer server;
    MCPClient client(server.url(), orvane::test::in_test_layout({}));
    ASSERT_TRUE(client.initialize("test"));
    auto token = std::make_shared<graph::CancelToken>();
    std::thread stopper([&] {
      EXPECT_TRUE(server.wait_for("test/hang"));
      if (cancel_first) token->cancel();
      client.shutdown();
    });
    EXPECT_THROW(client.rpc_call("test/hang", json::object(),
                                 std::chrono::steady_clock::time_point::max(), token),
                 MCPTransportError);
    stopper.join();
    std::vector<std::string> ended;  // the session's last requests
    json hang_id;
    for (const auto& request : server.seen()) {
      if (request.method == "test/hang") hang_id = request.id;
      if (request.method == "notifications/cancelled" || request.method == "DELETE")
        ended.push_back(request.method);
      if (request.method == "notifications/cancelled") {
        EXPECT_EQ(request.session_id, "session-1");
        EXPECT_EQ(request.params,
                  (json{{"requestId", hang_id}, {"reason", "cancelled by the client"}}));
      }
    }
    EXPECT_EQ(ended, (std::vector<std::string>{"notifications/cancelled", "DELETE"}));
  }
}

TEST(MCPClientOverHttp, RefusedConnectionFailsClearly) {
  int port = 0;
  {
    HttpMcpServer closed;  // take a free port, then let it go
    port = std::stoi(closed.url().substr(closed.url().rfind(':') + 1));
  }
  MCPClient client("http://127.0.0.1:" + std::to_string(port) + "/mcp",
                   orvane::test::in_test_layout({}));
  try {
    client.get_tools();
    ADD_FAILURE() << "no exception";
  } catch (const MCPTransportError& e) {
    EXPECT_EQ(e.failure(), MCPFailure::Io) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("MCP HTTP request failed: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace orvane::mcp
