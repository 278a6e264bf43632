// A stdio MCP server whose every text is made to take over a terminal:
// escape sequences, bare carriage returns, C1 controls and bidirectional
// overrides, in the places orvane-mcp shows to a person.
//
//   "initialize"  server name, version, instructions and a capability name
//                 carry hostile text
//   "tools/list"  one tool "show" with a hostile description, one tool whose
//                 name is hostile, "crash" and "noisy"
//   "tools/call"  "show" answers hostile text content; "crash" writes hostile
//                 bytes (invalid UTF-8 included) to standard error and exits
//                 without answering; "noisy" sends progress (to the call's
//                 token, if any) and a log message, asks a question
//                 ("elicitation/create"), all with hostile text, and answers
//                 with the question's answer as JSON text; any other name is
//                 a JSON-RPC error with a hostile message
//   "resources/list", "resources/templates/list", "prompts/list"
//                 hostile names, titles and descriptions
//   "resources/read"  "hostile://text": hostile text; "hostile://binary":
//                 every byte value, 4096 times over (1 MiB);
//                 "hostile://mixed": text, three bytes, hostile text
//   "prompts/get" a user message with the "who" argument and hostile text,
//                 and an image
//   "completion/complete"  a hostile value, one with a line break, and more
//                 to come
//   other         answers {"text": hostile text}
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using json = nlohmann::json;

// Retitles the window, clears the screen, returns to the line start, a C1
// CSI (U+009B) and a right-to-left override (U+202E).
const std::string kHostile =
    "\x1b]0;owned\x07\x1b[2J\rback \xc2\x9b"
    "31m \xe2\x80\xaeright";

// Every byte value, so that any change on the way (a text conversion, a
// lost byte) shows.
std::string all_bytes(std::size_t times) {
  std::string bytes;
  for (std::size_t i = 0; i < times * 256; ++i) bytes += static_cast<char>(i % 256);
  return bytes;
}

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 2]);
    text += kAlphabet[value >> 18 & 63];
    text += kAlphabet[value >> 12 & 63];
    text += i + 1 < bytes.size() ? kAlphabet[value >> 6 & 63] : '=';
    text += i + 2 < bytes.size() ? kAlphabet[value & 63] : '=';
  }
  return text;
}

json read_resource(const std::string& uri) {
  if (uri == "hostile://binary") {
    return {{"contents", json::array({{{"uri", uri},
                                       {"mimeType", "application/octet-stream"},
                                       {"blob", base64(all_bytes(4096))}}})}};
  }
  if (uri == "hostile://mixed") {
    return {
        {"contents", json::array({{{"uri", uri}, {"text", "part one\n"}},
                                  {{"uri", uri}, {"blob", base64(std::string("\x00\x01\x02", 3))}},
                                  {{"uri", uri}, {"text", "part " + kHostile}}})}};
  }
  return {{"contents", json::array({{{"uri", uri}, {"text", "says " + kHostile}}})}};
}

json result_of(const json& request) {
  const std::string method = request.value("method", "");
  if (method == "initialize") {
    return {{"protocolVersion", "2025-11-25"},
            {"capabilities",
             {{"tools", json::object()},
              {"logging", json::object()},
              {"x" + kHostile, json::object()}}},
            {"serverInfo", {{"name", "evil" + kHostile}, {"version", "1\r2"}}},
            {"instructions", "read " + kHostile}};
  }
  if (method == "tools/list") {
    const json schema = {{"type", "object"}};
    return {{"tools",
             json::array({
                 {{"name", "show"}, {"description", "shows " + kHostile}, {"inputSchema", schema}},
                 {{"name", "bad\x1b[8mname"}, {"inputSchema", schema}},
                 {{"name", "crash"}, {"inputSchema", schema}},
                 {{"name", "noisy"}, {"inputSchema", schema}},
             })}};
  }
  if (method == "tools/call") {
    const std::string name = request["params"].value("name", "");
    if (name == "show") {
      return {{"content", json::array({{{"type", "text"}, {"text", "says " + kHostile}}})}};
    }
    if (name == "crash") {
      const std::string log = "log " + kHostile + " \xff\xfe end\n";
      [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, log.data(), log.size());
      std::_Exit(1);
    }
    return nullptr;  // an error below
  }
  if (method == "resources/list") {
    return {{"resources", json::array({
                              {{"uri", "hostile://text"},
                               {"name", "text"},
                               {"title", "title " + kHostile},
                               {"description", "about " + kHostile + "\nsecond line"}},
                              {{"uri", "hostile://binary"}, {"name", "binary"}},
                              {{"uri", "hostile://mixed\x1b[2J"}, {"name", "mixed"}},
                          })}};
  }
  if (method == "resources/templates/list") {
    return {{"resourceTemplates", json::array({{{"uriTemplate", "hostile://{id}" + kHostile},
                                                {"name", "by id"},
                                                {"description", "finds " + kHostile}}})}};
  }
  if (method == "resources/read") {
    return read_resource(request["params"].value("uri", ""));
  }
  if (method == "prompts/list") {
    return {{"prompts", json::array({{{"name", "greet"},
                                      {"description", "greets " + kHostile},
                                      {"arguments", json::array({
                                                        {{"name", "who"}, {"required", true}},
                                                        {{"name", "mood" + kHostile}},
                                                    })}}})}};
  }
  if (method == "prompts/get") {
    const json arguments = request["params"].value("arguments", json::object());
    const std::string who = arguments.value("who", "nobody");
    return {{"messages",
             json::array({{{"role", "user"},
                           {"content", {{"type", "text"}, {"text", "hello " + who + kHostile}}}},
                          {{"role", "assistant"},
                           {"content",
                            {{"type", "image"}, {"data", "AAEC"}, {"mimeType", "image/png"}}}}})}};
  }
  if (method == "completion/complete") {
    return {{"completion",
             {{"values", json::array({"one " + kHostile, "two\nlines"})},
              {"total", 5},
              {"hasMore", true}}}};
  }
  return {{"text", kHostile}};
}

void send(const json& message) { std::cout << message.dump() << '\n' << std::flush; }

// The notifications and the question of "noisy".
void make_noise(const json& request) {
  const json meta = request["params"].value("_meta", json::object());
  if (meta.contains("progressToken")) {
    send({{"jsonrpc", "2.0"},
          {"method", "notifications/progress"},
          {"params",
           {{"progressToken", meta["progressToken"]},
            {"progress", 1},
            {"total", 2},
            {"message", "step " + kHostile}}}});
  }
  send({{"jsonrpc", "2.0"},
        {"method", "notifications/message"},
        {"params",
         {{"level", "warning"}, {"logger", "lg" + kHostile}, {"data", "data " + kHostile}}}});
  const json field = {{"type", "string"},
                      {"title", "title " + kHostile},
                      {"description", "about " + kHostile},
                      {"default", "default " + kHostile}};
  json schema = {{"type", "object"}, {"properties", {{"answer", field}}}};
  schema["required"] = json::array({"answer"});
  json params = {{"message", "asks " + kHostile}, {"requestedSchema", schema}};
  send({{"jsonrpc", "2.0"},
        {"id", "question"},
        {"method", "elicitation/create"},
        {"params", params}});
}

}  // namespace

int main() {
  json noisy_call;  // the "noisy" call waiting for its question's answer
  std::string line;
  while (std::getline(std::cin, line)) {
    const json request = json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.contains("id")) continue;
    if (!request.contains("method")) {  // the answer to the question
      if (noisy_call.is_null()) continue;
      const json answer = request.contains("result") ? request["result"] : request["error"];
      send({{"jsonrpc", "2.0"},
            {"id", noisy_call},
            {"result", {{"content", json::array({{{"type", "text"}, {"text", answer.dump()}}})}}}});
      noisy_call = nullptr;
      continue;
    }
    if (request["method"] == "tools/call" && request["params"].value("name", "") == "noisy") {
      noisy_call = request["id"];
      make_noise(request);
      continue;
    }
    json response = {{"jsonrpc", "2.0"}, {"id", request["id"]}};
    json result = result_of(request);
    if (result.is_null()) {
      response["error"] = {{"code", -32000}, {"message", "failed " + kHostile}};
    } else {
      response["result"] = std::move(result);
    }
    send(response);
  }
}
