// A small MCP server for the end-to-end tests of the handshake and tool
// operations: newline-delimited JSON-RPC on standard input and output.
//
//   "initialize"  answers protocol version 2025-11-25
//   "tools/list"  three pages (cursors "p2", "p3", then none); "sum" and
//                 "broken" advertise an output schema, "plain" and "fail" do
//                 not
//   "tools/call"  "sum" adds {"a","b"} and answers {"sum": n} as structured
//                 content; "broken" answers {"sum": "n"}, breaking its schema;
//                 "plain" answers text only; "fail" answers text "boom"
//                 flagged isError; "deep" (see --deep) answers a value nested
//                 as deep as its schema; any other name is a JSON-RPC error
//   "test/echo"   answers {"params": the request's params}
//   "test/slow"   sleeps params.ms milliseconds, then answers {"slept": ms}
//   "test/stats"  answers how often "initialize", "tools/list" and
//                 "notifications/initialized" arrived, and the last clientInfo
//   other         JSON-RPC error -32601 "method not found"
//
//   --deep=N      the last page also lists "deep", whose output schema nests N
//                 "items" levels; the texts are written without building a
//                 JSON value, so N may be far beyond what a parser accepts
//   --no-tools    "tools/list" answers one empty page
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace {

using json = nlohmann::json;

std::size_t deep_levels = 0;
bool no_tools = false;

// What test/stats reports.
json stats = {{"initialize", 0},
              {"tools/list", 0},
              {"notifications/initialized", 0},
              {"clientInfo", nullptr}};

void write_line(const std::string& text) {
  const std::string line = text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(3);
    done += static_cast<std::size_t>(n);
  }
}

std::string repeat(const std::string& text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A response whose result member is the given, already serialised text.
std::string response_text(const json& id, const std::string& result_text) {
  return R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":)" + result_text + "}";
}

json sum_schema() {
  return {{"type", "object"},
          {"required", {"sum"}},
          {"additionalProperties", false},
          {"properties", {{"sum", {{"type", "integer"}}}}}};
}

json tool(const std::string& name, const json& output_schema) {
  json definition = {
      {"name", name}, {"description", "test tool " + name}, {"inputSchema", {{"type", "object"}}}};
  if (!output_schema.is_null()) definition["outputSchema"] = output_schema;
  return definition;
}

std::string deep_schema_text() {
  return repeat(R"({"items":)", deep_levels) + R"({"type":"integer"})" + repeat("}", deep_levels);
}

std::string list_result(const json& params) {
  if (no_tools) return R"({"tools":[]})";
  const std::string cursor = params.value("cursor", std::string());
  if (cursor.empty())
    return json{{"tools", {tool("sum", sum_schema())}}, {"nextCursor", "p2"}}.dump();
  if (cursor == "p2") {
    return json{{"tools", {tool("plain", nullptr), tool("fail", nullptr)}}, {"nextCursor", "p3"}}
        .dump();
  }
  std::string text = json{{"tools", {tool("broken", sum_schema())}}}.dump();
  if (deep_levels > 0) {
    // Splice the deep tool in as text: `{"tools":[...]}` -> `{"tools":[...,deep]}`.
    const std::string deep = R"({"name":"deep","inputSchema":{"type":"object"},"outputSchema":)" +
                             deep_schema_text() + "}";
    text.insert(text.size() - 2, "," + deep);
  }
  return text;
}

// The result text of a call, or nothing for an unknown tool.
std::optional<std::string> call_result(const json& params) {
  const std::string name = params.value("name", std::string());
  const json arguments = params.value("arguments", json::object());
  if (name == "sum" || name == "broken") {
    const long long sum = arguments.value("a", 0LL) + arguments.value("b", 0LL);
    const json value = name == "sum" ? json(sum) : json(std::to_string(sum));
    return json{{"content", {{{"type", "text"}, {"text", std::to_string(sum)}}}},
                {"structuredContent", {{"sum", value}}}}
        .dump();
  }
  if (name == "deep") {
    return R"({"content":[],"structuredContent":)" + repeat("[", deep_levels) + "1" +
           repeat("]", deep_levels) + "}";
  }
  if (name == "fail") {
    return json{{"content", {{{"type", "text"}, {"text", "boom"}}}}, {"isError", true}}.dump();
  }
  if (name == "plain") return json{{"content", {{{"type", "text"}, {"text", "plain"}}}}}.dump();
  return std::nullopt;
}

void write_error(const json& id, int code, const std::string& message) {
  write_line(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}}
                 .dump());
}

void answer(const json& request) {
  const std::string method = request.value("method", std::string());
  if (stats.contains(method) && stats[method].is_number())
    stats[method] = stats[method].get<int>() + 1;
  if (!request.contains("id")) return;  // a notification
  const json& id = request["id"];
  const json params = request.contains("params") ? request["params"] : json::object();
  if (method == "initialize") {
    stats["clientInfo"] = params.value("clientInfo", json());
    write_line(
        response_text(id, json{{"protocolVersion", "2025-11-25"},
                               {"capabilities", {{"tools", json::object()}}},
                               {"serverInfo", {{"name", "ops-test-server"}, {"version", "1"}}}}
                              .dump()));
  } else if (method == "tools/list") {
    write_line(response_text(id, list_result(params)));
  } else if (method == "tools/call") {
    const std::optional<std::string> result = call_result(params);
    if (result) {
      write_line(response_text(id, *result));
    } else {
      write_error(id, -32602, "unknown tool: " + params.value("name", std::string()));
    }
  } else if (method == "test/echo") {
    write_line(response_text(id, json{{"params", params}}.dump()));
  } else if (method == "test/slow") {
    const int ms = params.value("ms", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    write_line(response_text(id, json{{"slept", ms}}.dump()));
  } else if (method == "test/stats") {
    write_line(response_text(id, stats.dump()));
  } else {
    write_error(id, -32601, "method not found");
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--deep=", 7) == 0) deep_levels = std::stoul(argv[i] + 7);
    if (std::strcmp(argv[i], "--no-tools") == 0) no_tools = true;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json request;
    try {
      request = json::parse(line);
    } catch (const json::exception&) {
      continue;
    }
    answer(request);
  }
  return 0;
}
