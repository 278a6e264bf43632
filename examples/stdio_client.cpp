// Blocking use of the client: starts an MCP server as a child process,
// performs the handshake, lists its tools and calls them. With no arguments
// it runs the bundled example server; otherwise the arguments are the
// server's command line and only "echo" is called.
#include <iostream>

#include "bundled_server.hpp"
#include "mcp/client.hpp"

int main(int argc, char** argv) {
  using namespace orvane;
  try {
    mcp::StdioClientConfig config;
    config.argv = server_command(argc, argv);
    mcp::MCPClient client(config);

    client.initialize("orvane-example");
    const mcp::InitializeResult info = client.get_initialize_result();
    std::cout << "connected to " << info.server_info.value("name", std::string("?"))
              << " (protocol " << info.protocol_version << ")\n";

    const std::vector<mcp::ToolDefinition> tools = client.get_tool_definitions();
    std::cout << tools.size() << " tools:\n";
    for (const auto& tool : tools)
      std::cout << "  " << tool.name << ": " << tool.description << '\n';

    if (argc == 1) {
      const json arguments = {{"a", 2}, {"b", 3}};
      const mcp::CallToolResult sum = client.call_tool_result("add", arguments);
      std::cout << "add(2, 3) -> " << sum.structured_content.dump() << '\n';
    }
    const json text = {{"text", "hello from orvane"}};
    std::cout << "echo -> " << mcp::render_tool_text(client.call_tool_result("echo", text)) << '\n';
    client.shutdown();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << '\n';
    return 1;
  }
}
