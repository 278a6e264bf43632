// Remote MCP tools run as engine tools: the engine only sees orvane::Tool
// objects, reads their definitions and executes them with JSON arguments.
#include <iostream>
#include <memory>
#include <vector>

#include "bundled_server.hpp"
#include "mcp/client.hpp"

int main(int argc, char** argv) {
  using namespace orvane;
  try {
    std::vector<std::unique_ptr<Tool>> tools;
    {
      mcp::MCPClient client(server_command(argc, argv));
      tools = client.get_tools();
    }  // the tools keep the session, and the server, alive on their own

    for (const auto& tool : tools) {
      const ToolSpec spec = tool->get_definition();
      std::cout << spec.name << " " << spec.parameters.dump() << '\n';
    }
    for (const auto& tool : tools) {
      if (tool->get_name() == "add")
        std::cout << "add -> " << tool->execute({{"a", 2}, {"b", 3}}) << '\n';
      if (tool->get_name() == "echo")
        std::cout << "echo -> " << tool->execute({{"text", "hi"}}) << '\n';
    }
    return 0;
  } catch (const std::exception& e) {
    // A tool that reports an error throws "MCP tool execution error: ...".
    std::cerr << "error: " << e.what() << '\n';
    return 1;
  }
}
