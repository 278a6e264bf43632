// A program built outside the tree against the installed package. It runs the
// given stdio MCP server, calls its "add" tool blocking and as a coroutine, meets a
// JSON-RPC error, forwards a hook request, posts "initialize" with async_post to
// the given streamable-HTTP URL, frames an event stream and starts the HTTP engine.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hooks/json_rpc_transport.hpp"
#include "interfaces/async_http.hpp"
#include "interfaces/run_sync.hpp"
#include "mcp/client.hpp"
#include "transport/sse_framer.hpp"
#include "transport/transport.hpp"

namespace {

using orvane::json;

// A failed check throws, so it travels through run() or run_sync to the handler in main, which
// prints the text and returns 1. Callers build the message before the check is made, so that
// expression must be valid even when the check passes.
void expect(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("unexpected: " + what);
}

// A missing "sum" falls back to 0.0 and fails like a wrong one. The value is read as a double, so
// 5 and 5.0 both pass here.
void check_sum(const orvane::mcp::CallToolResult& result, const char* how) {
  expect(!result.is_error && result.structured_content.value("sum", 0.0) == 5.0,
         std::string(how) + " add(2, 3) gave " + result.raw.dump());
}

// The client comes in by value, so the coroutine frame holds its own shared_ptr for as long as the
// calls are suspended.
asio::awaitable<void, asio::any_io_executor> call_async(
    std::shared_ptr<orvane::mcp::MCPClient> client) {
  const json arguments = {{"a", 2}, {"b", 3}};
  check_sum(co_await client->call_tool_result_async("add", arguments), "coroutine");
  try {
    co_await client->rpc_call_async("no/such/method", json::object(),
                                    std::chrono::steady_clock::time_point::max(), nullptr);
    // Throws std::runtime_error, which the MCPError handler below does not catch, so a call that
    // wrongly succeeds still fails the run.
    expect(false, "an unknown method succeeded");
  } catch (const orvane::mcp::MCPError& e) {
    // -32601 is JSON-RPC's "method not found". Any other code means the call failed for a
    // different reason.
    expect(e.code() == -32601, "error code " + std::to_string(e.code()));
  }
}

asio::awaitable<void, asio::any_io_executor> forward_hook(
    std::shared_ptr<orvane::mcp::MCPClient> client) {
  orvane::mcp::StdioJsonRpcTransport hooks(client);
  orvane::RpcRequest request;
  request.payload = R"({"jsonrpc":"2.0","id":"hook-7","method":"tools/list","params":{}})";
  // Only the payload is set, so the request runs with the default values of its other fields.
  const json response = json::parse(co_await hooks.request_async(request));
  // An error envelope carries the id as well, so the id alone would not show that the call
  // succeeded; "result" has to be there too.
  expect(response.value("id", "") == "hook-7" && response.contains("result"),
         "hook response " + response.dump());
}

// The plain HTTP call under the client: the server's answer to "initialize".
asio::awaitable<json, asio::any_io_executor> post_initialize(std::string url) {
  const orvane::async::AsyncEndpoint endpoint = orvane::async::split_async_endpoint(url);
  json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}};
  request["params"] = {
      {"protocolVersion", "2025-11-25"},
      {"capabilities", json::object()},
      {"clientInfo",
       {{"name", orvane::mcp::DEFAULT_CLIENT_NAME}, {"version", orvane::mcp::CLIENT_VERSION}}}};
  orvane::async::HeaderList headers = {{"Content-Type", "application/json"},
                                       {"Accept", "application/json, text/event-stream"}};
  const orvane::async::RequestOptions options;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const orvane::async::HttpResponse response =
      co_await orvane::async::async_post(executor, endpoint.host, endpoint.port, endpoint.path,
                                         request.dump(), std::move(headers), endpoint.tls, options);
  expect(response.status == 200 && !response.get_header("Mcp-Session-Id").empty(),
         "initialize over HTTP gave status " + std::to_string(response.status));
  // The Accept header also offers an event stream, but the body is parsed as one JSON text, so an
  // answer framed as events would throw here.
  co_return json::parse(response.body);
}

// Runs one coroutine to its end on the calling thread. co_spawn only queues it; context.run() does
// the work and returns once nothing is left, so the handler's reference to the local `failure`
// stays valid. The exception is kept and rethrown here, after the loop has finished.
void run(asio::io_context& context, asio::awaitable<void, asio::any_io_executor> op) {
  std::exception_ptr failure;
  asio::co_spawn(context, std::move(op), [&](std::exception_ptr e) { failure = e; });
  // A finished run() leaves the context stopped. Without this, the second call would return at
  // once with `failure` still null, and forward_hook would seem to pass without having run.
  context.restart();
  context.run();
  if (failure) std::rethrow_exception(failure);
}

void frame_event_stream() {
  vesk::transport::SseFramer framer(vesk::transport::SseLimits{});
  std::string data;
  // The blank line ends the event, so this single feed completes one frame. If the callback were
  // not called, `data` would stay empty and the check below would fail.
  framer.feed("event: message\ndata: {\"id\":1}\n\n", [&](const vesk::transport::SseFrame& frame) {
    data = frame.data;
    return true;
  });
  expect(data == R"({"id":1})", "framed data " + data);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: consumer HTTP_URL SERVER [ARG...]\n";
    return 2;
  }
  try {
    // Everything from the third argument on is the server's command line: "consumer URL srv --x"
    // starts {"srv", "--x"}.
    auto client =
        std::make_shared<orvane::mcp::MCPClient>(std::vector<std::string>(argv + 2, argv + argc));
    const json arguments = {{"a", 2}, {"b", 3}};
    check_sum(client->call_tool_result("add", arguments), "blocking");
    asio::io_context context;
    run(context, call_async(client));
    run(context, forward_hook(client));
    // The blocking call and both coroutines share this client, so the shutdown has to come after
    // them. The HTTP part below does not use it.
    client->shutdown();

    const json answer = orvane::async::run_sync<json>(post_initialize(argv[1]));
    expect(answer["result"].value("protocolVersion", "") == "2025-11-25",
           "initialize answer " + answer.dump());

    frame_event_stream();
    vesk::transport::Transport engine(vesk::transport::TransportOptions{});
    expect(engine.io_threads() == 1, "engine I/O threads");
    std::cout << "consumer: ok\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "consumer: " << e.what() << '\n';
    return 1;
  }
}
