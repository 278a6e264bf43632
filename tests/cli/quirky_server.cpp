// An MCP server with the tool kinds orvane-mcp must show or bound, over
// standard input and output, or streamable HTTP with --http.
//
//   "initialize"  tools, prompts and task-augmented tools/call
//   "tools/list"  "stuck": a task that stays "working" (tasks/get), ended by
//                 "tasks/cancel"; "guarded": has an output schema, answers a
//                 tool error without structured content; "media": an image,
//                 audio, resource links (one with a size, one with a
//                 negative one) and embedded resources (text and binary),
//                 with a control character in a name; "form": asks
//                 a question whose defaults break its own schema, answers the
//                 answer as JSON text; "typed": an input schema of every
//                 type, answers its arguments as JSON text; "hang": never
//                 answers (over HTTP: until its "notifications/cancelled")
//   "prompts/get" answers the arguments as JSON text
//
//   --log FILE    appends "pid N" at the start, every message received, one a
//                 line, "DELETE" for an HTTP session's end and "SIGTERM" when
//                 terminated
//   --http        serves POST and DELETE at every path on a free loopback port
//                 (logged as "POST PATH"; "/locked" answers 401) and prints
//                 "listening http://127.0.0.1:PORT/mcp"
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace {

using json = nlohmann::json;

int log_fd = -1;

void log_line(const std::string& text) {
  if (log_fd < 0) return;
  const std::string line = text + "\n";
  [[maybe_unused]] const ssize_t n = ::write(log_fd, line.data(), line.size());
}

void on_sigterm(int) {
  if (log_fd >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(log_fd, "SIGTERM\n", 8);
  }
  std::_Exit(0);
}

json tool_list() {
  return json::parse(R"([
    {"name": "stuck", "inputSchema": {"type": "object"}, "execution": {"taskSupport": "required"}},
    {"name": "guarded", "inputSchema": {"type": "object"},
     "outputSchema": {"type": "object", "required": ["path"],
                      "properties": {"path": {"type": "string"}}}},
    {"name": "media", "inputSchema": {"type": "object"}},
    {"name": "form", "inputSchema": {"type": "object"}},
    {"name": "typed", "description": "Echoes its arguments\nsecond line",
     "inputSchema": {"type": "object", "required": ["i", "s"],
       "properties": {"i": {"type": "integer"}, "n": {"type": "number"},
                      "b": {"type": "boolean"}, "z": {"type": "null"},
                      "o": {"type": "object"}, "a": {"type": "array"},
                      "s": {"type": "string"}, "u": {},
                      "m": {"anyOf": [{"type": "integer"}, {"type": "null"}]}}},
     "outputSchema": {"type": "object"}},
    {"name": "hang", "inputSchema": {"type": "object"}}
  ])");
}

json text_result(const std::string& text) {
  return {{"content", json::array({{{"type", "text"}, {"text", text}}})}};
}

json media_result() {
  return {{"content", json::parse(R"([
    {"type": "text", "text": "here:"},
    {"type": "image", "data": "AAECAw==", "mimeType": "image/png"},
    {"type": "audio", "data": "AAEC", "mimeType": "audio/wav"},
    {"type": "resource_link", "uri": "file:///tmp/a.txt", "name": "a\u001b[2J.txt",
     "mimeType": "text/plain"},
    {"type": "resource_link", "uri": "file:///tmp/d", "name": "d", "size": 12},
    {"type": "resource_link", "uri": "file:///tmp/e", "name": "e", "size": -5},
    {"type": "resource", "resource": {"uri": "file:///b.txt", "mimeType": "text/plain",
                                      "text": "embedded\u001b[31m text"}},
    {"type": "resource", "resource": {"uri": "file:///c.bin", "blob": "AAECAwQ="}}
  ])")}};
}

json form_question() {
  return json::parse(R"({"message": "Settings?", "requestedSchema": {"type": "object",
    "required": ["e", "n", "i", "s"], "properties": {
      "e": {"type": "string", "enum": ["a", "b"], "default": "zzz"},
      "n": {"type": "integer", "maximum": 10, "default": 99},
      "i": {"type": "integer", "default": 1.5},
      "s": {"type": "string", "maxLength": 3, "default": "toolong"}}}})");
}

json working_task(const std::string& status) {
  return {{"taskId", "t1"},
          {"status", status},
          {"createdAt", "2025-01-01T00:00:00Z"},
          {"lastUpdatedAt", "2025-01-01T00:00:00Z"},
          {"ttl", 60000},
          {"pollInterval", 100}};
}

// The result of a request, or null for a request left unanswered here.
json result_of(const json& request) {
  const std::string method = request.value("method", "");
  const json params = request.value("params", json::object());
  if (method == "initialize") {
    return {{"protocolVersion", "2025-11-25"},
            {"capabilities",
             {{"tools", json::object()},
              {"prompts", json::object()},
              {"tasks", {{"requests", {{"tools", {{"call", json::object()}}}}}}}}},
            {"serverInfo", {{"name", "quirky"}, {"version", "1"}}}};
  }
  if (method == "tools/list") return {{"tools", tool_list()}};
  if (method == "prompts/list") {
    return {{"prompts", json::array({{{"name", "echo"}, {"arguments", json::array()}}})}};
  }
  if (method == "prompts/get") {
    return {{"messages",
             json::array({{{"role", "user"},
                           {"content",
                            {{"type", "text"},
                             {"text", params.value("arguments", json::object()).dump()}}}}})}};
  }
  if (method == "tasks/get") return working_task("working");
  if (method == "tasks/cancel") return working_task("cancelled");
  if (method == "ping") return json::object();
  if (method != "tools/call") return {{"unknown", method}};
  const std::string name = params.value("name", "");
  if (name == "stuck") return {{"task", working_task("working")}};
  if (name == "guarded") {
    json result = text_result("Access denied - path outside allowed directories");
    result["isError"] = true;
    return result;
  }
  if (name == "media") return media_result();
  if (name == "typed") {
    const json arguments = params.value("arguments", json::object());
    json result = text_result(arguments.dump());
    result["structuredContent"] = arguments;
    return result;
  }
  return nullptr;
}

void send(const json& message) { std::cout << message.dump() << '\n' << std::flush; }

int serve_stdio() {
  json form_call;  // the "form" call waiting for its question's answer
  std::string line;
  while (std::getline(std::cin, line)) {
    log_line(line);
    const json message = json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.contains("id")) continue;
    if (!message.contains("method")) {
      if (form_call.is_null()) continue;
      const json answer = message.contains("result") ? message["result"] : message["error"];
      send({{"jsonrpc", "2.0"}, {"id", form_call}, {"result", text_result(answer.dump())}});
      form_call = nullptr;
      continue;
    }
    const json params = message.value("params", json::object());
    if (message["method"] == "tools/call" && params.value("name", "") == "form") {
      form_call = message["id"];
      send({{"jsonrpc", "2.0"},
            {"id", "question"},
            {"method", "elicitation/create"},
            {"params", form_question()}});
      continue;
    }
    json result = result_of(message);
    if (result.is_null()) continue;
    send({{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", std::move(result)}});
  }
  return 0;
}

// Over HTTP a "hang" call holds its request until the client gives it up.
std::mutex cancelled_mutex;
std::condition_variable cancelled_changed;
std::set<std::string> cancelled_ids;

void handle_post(const httplib::Request& req, httplib::Response& res) {
  log_line("POST " + req.path);
  if (req.path == "/locked") {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer");
    return;
  }
  log_line(req.body);
  const json message = json::parse(req.body, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    res.status = 400;
    return;
  }
  if (message.value("method", "") == "notifications/cancelled") {
    std::lock_guard lock(cancelled_mutex);
    cancelled_ids.insert(message["params"].value("requestId", json()).dump());
    cancelled_changed.notify_all();
  }
  if (!message.contains("id") || !message.contains("method")) {
    res.status = 202;
    return;
  }
  const json params = message.value("params", json::object());
  if (message["method"] == "initialize") res.set_header("Mcp-Session-Id", "s1");
  json result = result_of(message);
  if (result.is_null()) {
    std::unique_lock lock(cancelled_mutex);
    const std::string id = message["id"].dump();
    cancelled_changed.wait_for(lock, std::chrono::seconds(10),
                               [&id] { return cancelled_ids.count(id) != 0; });
    result = text_result("gave up");
  }
  res.set_content(json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump(),
                  "application/json");
}

int serve_http() {
  httplib::Server server;
  server.Post(R"(/.*)", handle_post);
  server.Delete(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
    log_line("DELETE");
    res.status = 200;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port < 0) return 1;
  std::cout << "listening http://127.0.0.1:" << port << "/mcp" << std::endl;
  server.listen_after_bind();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool http = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
      log_fd = ::open(argv[++i], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    } else if (std::strcmp(argv[i], "--http") == 0) {
      http = true;
    }
  }
  ::signal(SIGTERM, on_sigterm);
  log_line("pid " + std::to_string(::getpid()));
  return http ? serve_http() : serve_stdio();
}
