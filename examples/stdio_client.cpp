// Starts an MCP server as a child process, performs the handshake, lists its
// tools and calls them. With no arguments it runs the bundled example server;
// otherwise the arguments are the server's command line and only "echo" is
// called.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "interfaces/run_sync.hpp"
#include "mcp/protocol_session.hpp"
#include "mcp/stdio/stdio_session.hpp"

namespace {

std::filesystem::path bundled_server() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "example_server";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane;
  try {
    mcp::StdioClientConfig config;
    if (argc > 1) {
      config.argv.assign(argv + 1, argv + argc);
    } else {
      config.argv = {bundled_server().string()};
    }
    auto session = std::make_shared<mcp::detail::ProtocolSession>(
        mcp::detail::StdioSession::spawn(config));

    session->initialize("orvane-example");
    const mcp::InitializeResult info = session->get_initialize_result();
    std::cout << "connected to " << info.server_info.value("name", std::string("?"))
              << " (protocol " << info.protocol_version << ")\n";

    const std::vector<mcp::ToolDefinition> tools = session->get_tool_definitions();
    std::cout << tools.size() << " tools:\n";
    for (const auto& tool : tools) std::cout << "  " << tool.name << ": " << tool.description << '\n';

    if (argc == 1) {
      const json arguments = {{"a", 2}, {"b", 3}};
      const mcp::CallToolResult sum = session->call_tool_result("add", arguments);
      std::cout << "add(2, 3) -> " << sum.structured_content.dump() << '\n';
    }
    const json text = {{"text", "hello from orvane"}};
    const mcp::CallToolResult echo = session->call_tool_result("echo", text);
    std::cout << "echo -> " << echo.content.dump() << '\n';
    session->shutdown();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << '\n';
    return 1;
  }
}
