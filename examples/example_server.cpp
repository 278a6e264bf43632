// A small MCP server over standard input and output, one JSON object per
// line: tools "add" (with an output schema) and "echo".
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

json tool_list() {
  return json::parse(R"([
    {"name": "add", "description": "Adds two numbers",
     "inputSchema": {"type": "object", "required": ["a", "b"],
                     "properties": {"a": {"type": "number"}, "b": {"type": "number"}}},
     "outputSchema": {"type": "object", "required": ["sum"],
                      "properties": {"sum": {"type": "number"}}}},
    {"name": "echo", "description": "Returns its text",
     "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}}
  ])");
}

json call_tool(const json& params) {
  const std::string name = params.value("name", "");
  const json arguments = params.value("arguments", json::object());
  if (name == "add") {
    const double sum = arguments.value("a", 0.0) + arguments.value("b", 0.0);
    return {{"content", {{{"type", "text"}, {"text", json(sum).dump()}}}},
            {"structuredContent", {{"sum", sum}}}};
  }
  if (name == "echo") {
    return {{"content", {{{"type", "text"}, {"text", arguments.value("text", "")}}}}};
  }
  return {{"content", {{{"type", "text"}, {"text", "unknown tool: " + name}}}}, {"isError", true}};
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    json request;
    try {
      request = json::parse(line);
    } catch (const json::exception&) {
      continue;
    }
    if (!request.is_object() || !request.contains("id")) continue;  // notifications
    const std::string method = request.value("method", "");
    json response = {{"jsonrpc", "2.0"}, {"id", request["id"]}};
    if (method == "initialize") {
      response["result"] = {{"protocolVersion", "2025-11-25"},
                            {"capabilities", {{"tools", json::object()}}},
                            {"serverInfo", {{"name", "example-server"}, {"version", "1.0.0"}}}};
    } else if (method == "tools/list") {
      response["result"] = {{"tools", tool_list()}};
    } else if (method == "tools/call") {
      response["result"] = call_tool(request.value("params", json::object()));
    } else {
      response["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    std::cout << response.dump() << '\n' << std::flush;
  }
}
