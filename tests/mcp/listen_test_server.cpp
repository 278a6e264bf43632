// A stdio MCP server of protocol 2026-07-28 alone, scripted for the tests of the listen stream
// and of cached results:
//
//   --listen=MODE   how "subscriptions/listen" goes: ack (the filter echoed), decline (echoed
//                   without its resource URIs), graceful (acknowledged, then answered at once),
//                   refuse (-32601). Before each acknowledgement the server sends a
//                   tools/list_changed of another subscription id and one of the request's
//                   own id, which a client must both drop.
//   --ttl=N         "ttlMs" of every listing and read (none by default)
//   --scope=S       their "cacheScope"
//   --record=PATH   append every line read, as it came
//
// Listings name their items after a count of the requests of that method ("t1", "t2", ...),
// so that a test sees whether an answer was fresh. "tools/call" of "emit" sends its argument
// "notifications" (each {method, params, on: "own"|"foreign"|"none"}) before answering; of
// "typed" answers structuredContent that breaks the tool's output schema.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

using nlohmann::json;

namespace {

const char* const sub_key = "io.modelcontextprotocol/subscriptionId";

void write(const json& message) {
  std::cout << message.dump() << "\n";
  std::cout.flush();
}

json cacheable(json result, const std::optional<long>& ttl, const std::string& scope) {
  result["resultType"] = "complete";
  if (ttl) result["ttlMs"] = *ttl;
  if (!scope.empty()) result["cacheScope"] = scope;
  return result;
}

json notification(const std::string& method, json params, const json& subscription) {
  if (!params.is_object()) params = json::object();
  if (!subscription.is_null()) params["_meta"][sub_key] = subscription;
  return {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "ack";
  std::optional<long> ttl;
  std::string scope;
  std::string record;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--listen=", 0) == 0) listen = arg.substr(9);
    if (arg.rfind("--ttl=", 0) == 0) ttl = std::stol(arg.substr(6));
    if (arg.rfind("--scope=", 0) == 0) scope = arg.substr(8);
    if (arg.rfind("--record=", 0) == 0) record = arg.substr(9);
  }
  std::map<std::string, int> counts;
  json listening;  // the open listen's id
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!record.empty()) {
      std::ofstream out(record, std::ios::app);
      out << line << "\n";
    }
    json message = json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("method")) continue;
    const std::string method = message["method"];
    if (!message.contains("id")) {
      if (method == "notifications/cancelled" &&
          message["params"].value("requestId", json()) == listening)
        listening = nullptr;
      continue;
    }
    const json id = message["id"];
    const json params = message.value("params", json::object());
    const int count = ++counts[method];
    const std::string n = std::to_string(count);
    json reply = {{"jsonrpc", "2.0"}, {"id", id}};
    if (method == "server/discover") {
      reply["result"] = {
          {"resultType", "complete"},
          {"supportedVersions", {"2026-07-28"}},
          {"capabilities",
           {{"tools", {{"listChanged", true}}},
            {"prompts", {{"listChanged", true}}},
            {"resources", {{"listChanged", true}, {"subscribe", true}}}}},
          {"_meta",
           {{"io.modelcontextprotocol/serverInfo", {{"name", "listen"}, {"version", "1"}}}}}};
      if (ttl) reply["result"]["ttlMs"] = *ttl;
    } else if (method == "subscriptions/listen") {
      if (listen == "refuse") {
        reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
        write(reply);
        continue;
      }
      write(notification("notifications/tools/list_changed", {}, 424242));
      write(notification("notifications/tools/list_changed", {}, id));
      json granted = params.value("notifications", json::object());
      if (listen == "decline") granted.erase("resourceSubscriptions");
      write(notification("notifications/subscriptions/acknowledged", {{"notifications", granted}},
                         id));
      if (listen != "graceful") {
        listening = id;
        continue;
      }
      reply["result"] = {{"resultType", "complete"}, {"_meta", {{sub_key, id}}}};
    } else if (method == "tools/list") {
      reply["result"] = cacheable({{"tools",
                                    {{{"name", "t" + n}, {"inputSchema", {{"type", "object"}}}},
                                     {{"name", "typed"},
                                      {"inputSchema", {{"type", "object"}}},
                                      {"outputSchema",
                                       {{"type", "object"},
                                        {"properties", {{"n", {{"type", "number"}}}}},
                                        {"required", {"n"}}}}}}}},
                                  ttl, scope);
    } else if (method == "prompts/list") {
      reply["result"] = cacheable({{"prompts", {{{"name", "p" + n}}}}}, ttl, scope);
    } else if (method == "resources/list") {
      reply["result"] =
          cacheable({{"resources", {{{"uri", "file:///r" + n}, {"name", "r"}}}}}, ttl, scope);
    } else if (method == "resources/templates/list") {
      reply["result"] =
          cacheable({{"resourceTemplates", {{{"uriTemplate", "file:///{x}" + n}, {"name", "x"}}}}},
                    ttl, scope);
    } else if (method == "resources/read") {
      const std::string uri = params.value("uri", "");
      reply["result"] = cacheable(
          {{"contents", {{{"uri", uri}, {"text", uri + " v" + std::to_string(++counts[uri])}}}}},
          ttl, scope);
    } else if (method == "tools/call") {
      const std::string name = params.value("name", "");
      if (name == "emit") {
        for (const json& each : params["arguments"].value("notifications", json::array())) {
          const std::string on = each.value("on", "own");
          const json subscription = on == "own" ? listening : on == "foreign" ? json(99) : json();
          write(notification(each.value("method", ""), each.value("params", json::object()),
                             subscription));
        }
      }
      json result = {{"resultType", "complete"}, {"content", {{{"type", "text"}, {"text", "ok"}}}}};
      if (name == "typed") result["structuredContent"] = {{"n", "not a number"}};
      reply["result"] = result;
    } else {
      reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    write(reply);
  }
  return 0;
}
