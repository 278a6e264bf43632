// A stdio MCP server of the 2026-07-28 revision only, with tasks as its extension, scripted for
// the tests of tasks in that revision:
//
//   --no-extension   "server/discover" lists no tasks extension
//   --raw=PATH       append every line read, as it came
//
// Tools: "greet" (no tasks), "slow" (task: working for two polls, then completed), "ask"
// (task: input_required until "tasks/update" answers its one elicitation, then completed with
// the name given), "fail" (task: failed with a JSON-RPC error), "stuck" (task: working until
// cancelled), "brief" (task: kept for 30 ms, forgotten after its second poll), "quick"
// (optional: answered at once). A task tool called without the extension
// declared in the request's _meta is refused with -32021, as are the extension's methods;
// "tasks/result" and "tasks/list" are unknown.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

using nlohmann::json;

namespace {

struct TaskState {
  std::string tool;
  int polls = 0;
  bool cancelled = false;
  json answer;  // the inputResponses of "ask", once given
};

json tool(const std::string& name, const char* support) {
  json t = {{"name", name}, {"inputSchema", {{"type", "object"}}}};
  if (support) t["execution"] = {{"taskSupport", support}};
  return t;
}

json text_result(const std::string& text) {
  return {{"resultType", "complete"}, {"content", {{{"type", "text"}, {"text", text}}}}};
}

bool declared(const json& params) {
  const json::json_pointer path(
      "/_meta/io.modelcontextprotocol~1clientCapabilities/extensions/"
      "io.modelcontextprotocol~1tasks");
  return params.contains(path) && params.at(path).is_object();
}

json task_json(const std::string& id, const std::string& status) {
  return {{"taskId", id},
          {"status", status},
          {"createdAt", "2026-01-01T00:00:00Z"},
          {"lastUpdatedAt", "2026-01-01T00:00:00Z"},
          {"ttlMs", 60000},
          {"pollIntervalMs", 10}};
}

// The task's state as "tasks/get" gives it, one poll further on.
json poll(const std::string& id, TaskState& task) {
  ++task.polls;
  if (task.cancelled) return task_json(id, "cancelled");
  if (task.tool == "fail") {
    json failed = task_json(id, "failed");
    failed["error"] = {{"code", -32603}, {"message", "boom"}, {"data", {{"step", 2}}}};
    return failed;
  }
  if (task.tool == "ask") {
    if (task.answer.is_null()) {
      json waiting = task_json(id, "input_required");
      waiting["inputRequests"] = {
          {"who",
           {{"method", "elicitation/create"},
            {"params",
             {{"mode", "form"},
              {"message", "Name?"},
              {"requestedSchema",
               {{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}}}}}}}};
      return waiting;
    }
    json done = task_json(id, "completed");
    done["result"] = text_result("hello " + task.answer["who"]["content"].value("name", "?"));
    return done;
  }
  if (task.tool == "brief") {
    json kept = task_json(id, "working");
    kept["ttlMs"] = 30;
    kept["pollIntervalMs"] = 40;
    return kept;
  }
  if (task.polls <= 2 || task.tool == "stuck") return task_json(id, "working");
  json done = task_json(id, "completed");
  done["result"] = text_result("done after " + std::to_string(task.polls) + " polls");
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  bool extension = true;
  std::string raw;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-extension") extension = false;
    if (arg.rfind("--raw=", 0) == 0) raw = arg.substr(6);
  }
  std::map<std::string, TaskState> tasks;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!raw.empty()) std::ofstream(raw, std::ios::app) << line << '\n';
    const json message = json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("id")) continue;
    const std::string method = message.value("method", "");
    const json params = message.value("params", json::object());
    const std::string task_id = params.value("taskId", "");
    json result;
    json error;
    const bool extension_method =
        method == "tasks/get" || method == "tasks/update" || method == "tasks/cancel";
    if (method == "server/discover") {
      json capabilities = {{"tools", json::object()}};
      if (extension) capabilities["extensions"]["io.modelcontextprotocol/tasks"] = json::object();
      result = {{"resultType", "complete"},
                {"supportedVersions", {"2026-07-28"}},
                {"capabilities", capabilities}};
    } else if (method == "tools/list") {
      result = {{"resultType", "complete"},
                {"tools",
                 {tool("greet", nullptr), tool("slow", "required"), tool("ask", "required"),
                  tool("fail", "required"), tool("stuck", "required"), tool("brief", "required"),
                  tool("quick", "optional")}}};
    } else if (method == "tools/call") {
      const std::string name = params.value("name", "");
      const bool task_tool =
          name == "slow" || name == "ask" || name == "fail" || name == "stuck" || name == "brief";
      if (task_tool && !(extension && declared(params))) {
        error = {{"code", -32021},
                 {"message", "tasks extension required"},
                 {"data",
                  {{"requiredCapabilities",
                    {{"extensions", {{"io.modelcontextprotocol/tasks", json::object()}}}}}}}};
      } else if (task_tool) {
        const std::string id = "T-" + name;
        tasks[id] = TaskState{name};
        result = task_json(id, "working");
        result["resultType"] = "task";
        if (name == "brief") result["ttlMs"] = 30;
      } else {
        result = text_result("hello from " + name);
      }
    } else if (extension_method && !declared(params)) {
      error = {{"code", -32021}, {"message", "tasks extension required"}};
    } else if (extension_method && !tasks.contains(task_id)) {
      error = {{"code", -32602}, {"message", "unknown task"}};
    } else if (method == "tasks/get" && tasks[task_id].tool == "brief" &&
               tasks[task_id].polls == 2) {
      tasks.erase(task_id);
      error = {{"code", -32602}, {"message", "unknown task"}};
    } else if (method == "tasks/get") {
      result = poll(task_id, tasks[task_id]);
      result["resultType"] = "complete";
    } else if (method == "tasks/update") {
      tasks[task_id].answer = params.value("inputResponses", json());
      result = {{"resultType", "complete"}};
    } else if (method == "tasks/cancel") {
      tasks[task_id].cancelled = true;
      result = {{"resultType", "complete"}};
    } else {
      error = {{"code", -32601}, {"message", "Method not found"}};
    }
    json answer = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
    if (error.is_null()) {
      answer["result"] = result;
    } else {
      answer["error"] = error;
    }
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}
