// The listen stream against the SDK v2 server (npm, tests/servers/node/sdk_v2_listen_server.mjs)
// over HTTP: its acknowledgement, the change events it publishes, and a subscription it watches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/client.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/node_servers.hpp"

namespace orvane::mcp {
namespace {

using namespace std::chrono_literals;

TEST(ListenSdkV2, ChangeEventsReachTheListenersAndTheSubscription) {
  test::require_node_modules();
  test::ListeningServer server(
      {test::node_program(), test::node_servers_dir() + "/sdk_v2_listen_server.mjs"});
  std::atomic<int> tools_changed{0};
  std::mutex mutex;
  std::vector<std::string> updated;
  MCPClientConfig config;
  config.protocol = ProtocolEra::Modern_2026_07_28;
  config.path_as_given = true;
  config.handlers.on_tools_changed = [&tools_changed] { ++tools_changed; };
  config.handlers.on_resource_updated = [&](const std::string& uri) {
    std::lock_guard lock(mutex);
    updated.push_back(uri);
  };
  MCPClient client(server.url(), config);
  client.list_tools();
  // Acknowledged by the server, or this throws.
  client.subscribe_resource("test://greeting");
  client.call_tool_result("change", {{"uri", "test://greeting"}});
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mutex);
      if (tools_changed.load() >= 1 && !updated.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(tools_changed.load(), 1);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(updated, std::vector<std::string>{"test://greeting"});
  }
  const auto started = std::chrono::steady_clock::now();
  client.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace orvane::mcp
