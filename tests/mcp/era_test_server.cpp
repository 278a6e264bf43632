// A stdio MCP server whose answers to "initialize" and "server/discover" are scripted, for the
// tests of how a client chooses the protocol revision:
//
//   --initialize=MODE    result | -32020 | -32022 | -32022-none (no data.supported) |
//                        -32022-foreign (supports only "1999-01-01") | -32601 | -32602 |
//                        silent | exit
//   --discover=MODE      the same modes for "server/discover" ("result" lists 2026-07-28), and
//                        -32022-once: -32022 (supporting 2026-07-28) the first time, then result
//   --record=PATH        append "PID METHOD VERSION" for every request read, VERSION being
//                        params._meta's protocol version or "-"
//   --raw=PATH           append every line read, as it came
//
// Every other request is answered with an empty tools list, with resultType "complete" when
// it came under 2026-07-28.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

using nlohmann::json;

namespace {

json error_of(int code, json data) {
  json error = {{"code", code}, {"message", "scripted refusal"}};
  if (!data.is_null()) error["data"] = std::move(data);
  return error;
}

// The answer of MODE, or null for none; exits for "exit".
json scripted(const std::string& mode, const json& result) {
  if (mode == "result") return {{"result", result}};
  if (mode == "-32022-once") {
    static bool refused = false;
    if (std::exchange(refused, true)) return {{"result", result}};
    return scripted("-32022", result);
  }
  if (mode == "exit") std::exit(0);
  if (mode == "silent") return nullptr;
  if (mode == "-32022") {
    return {{"error", error_of(-32022, {{"supported", {"2026-07-28"}}, {"requested", "x"}})}};
  }
  if (mode == "-32022-none") return {{"error", error_of(-32022, nullptr)}};
  if (mode == "-32022-foreign") {
    return {{"error", error_of(-32022, {{"supported", {"1999-01-01"}}})}};
  }
  return {{"error", error_of(std::stoi(mode), nullptr)}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string initialize = "result";
  std::string discover = "-32601";
  std::string record;
  std::string raw;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--initialize=", 0) == 0) initialize = arg.substr(13);
    if (arg.rfind("--discover=", 0) == 0) discover = arg.substr(11);
    if (arg.rfind("--record=", 0) == 0) record = arg.substr(9);
    if (arg.rfind("--raw=", 0) == 0) raw = arg.substr(6);
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!raw.empty()) std::ofstream(raw, std::ios::app) << line << '\n';
    const json message = json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("id")) continue;
    const std::string method = message.value("method", "");
    const json params = message.value("params", json::object());
    std::string version = "-";
    if (params.contains("_meta") &&
        params["_meta"].contains("io.modelcontextprotocol/protocolVersion"))
      version = params["_meta"]["io.modelcontextprotocol/protocolVersion"].get<std::string>();
    if (!record.empty()) {
      std::ofstream(record, std::ios::app) << getpid() << ' ' << method << ' ' << version << '\n';
    }
    json answer;
    if (method == "initialize") {
      answer = scripted(initialize, {{"protocolVersion", "2025-11-25"},
                                     {"capabilities", {{"tools", json::object()}}},
                                     {"serverInfo", {{"name", "era"}, {"version", "1"}}}});
    } else if (method == "server/discover") {
      answer = scripted(discover, {{"resultType", "complete"},
                                   {"supportedVersions", {"2026-07-28", "2025-11-25"}},
                                   {"capabilities", {{"tools", json::object()}}}});
    } else {
      json result = {{"tools", json::array()}};
      if (version == "2026-07-28") result["resultType"] = "complete";
      answer = {{"result", result}};
    }
    if (answer.is_null()) continue;
    answer["jsonrpc"] = "2.0";
    answer["id"] = message["id"];
    std::cout << answer.dump() << '\n' << std::flush;
  }
  return 0;
}
