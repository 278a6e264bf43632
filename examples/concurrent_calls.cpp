// 64 tool calls in flight at once from coroutines on one io_context, over
// one session to the bundled example server (or the server whose command
// line is given, which must offer "add").
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <iostream>

#include "bundled_server.hpp"
#include "mcp/client.hpp"

int main(int argc, char** argv) {
  using namespace orvane;
  constexpr int calls = 64;
  try {
    mcp::MCPClient client(server_command(argc, argv));
    asio::io_context context;
    int failed = 0;
    double total = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
      // The first call performs the handshake; the others wait for it.
      asio::co_spawn(context, client.call_tool_result_async("add", json{{"a", i}, {"b", 1}}),
                     [&](std::exception_ptr error, mcp::CallToolResult result) {
                       if (error) {
                         ++failed;
                       } else {
                         total += result.structured_content.value("sum", 0.0);
                       }
                     });
    }
    context.run();
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    std::cout << calls << " concurrent calls in " << took.count() << " us: " << failed
              << " failed, sum of results " << total << " (expected " << calls * (calls + 1) / 2
              << ")\n";
    return failed == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << '\n';
    return 1;
  }
}
