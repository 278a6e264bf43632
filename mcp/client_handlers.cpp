// The records of what the server asks the client and of the client's answers, and the one
// place where the handlers answer a server request.
#include "mcp/client_handlers.hpp"

#include <stdexcept>
#include <utility>

#include "interfaces/mcp_types.hpp"

namespace orvane::mcp {
namespace {

// Accepted answers keep what the user gave; a property left out takes the schema's default.
json with_defaults(json content, const json& schema) {
  if (!content.is_object()) content = json::object();
  const auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) return content;
  for (const auto& [name, property] : properties->items()) {
    if (content.contains(name) || !property.is_object()) continue;
    const auto value = property.find("default");
    if (value != property.end()) content[name] = *value;
  }
  return content;
}

const char* action_name(ElicitationResult::Action action) {
  switch (action) {
    case ElicitationResult::Action::Accept:
      return "accept";
    case ElicitationResult::Action::Cancel:
      return "cancel";
    case ElicitationResult::Action::Decline:
      break;
  }
  return "decline";
}

}  // namespace

namespace detail {

std::optional<std::string> string_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool handles_server_request(const ClientHandlers& handlers, const std::string& method) {
  return method == "ping" || (method == "elicitation/create" && handlers.elicitation) ||
         (method == "sampling/createMessage" && handlers.sampling) ||
         (method == "roots/list" && handlers.roots);
}

json answer_server_request(const ClientHandlers& handlers, const std::string& method,
                           const json& params) {
  if (method == "ping") return json::object();
  if (method == "elicitation/create" && handlers.elicitation) {
    ElicitationRequest request = ElicitationRequest::from_json(params);
    ElicitationResult result = handlers.elicitation(request);
    json answer = json::object();
    answer["action"] = action_name(result.action);
    if (result.action == ElicitationResult::Action::Accept)
      answer["content"] = with_defaults(std::move(result.content), request.requested_schema);
    return answer;
  }
  if (method == "sampling/createMessage" && handlers.sampling) {
    return handlers.sampling(SamplingRequest::from_json(params)).to_json();
  }
  if (method == "roots/list" && handlers.roots) {
    json roots = json::array();
    for (const Root& root : handlers.roots()) {
      json entry = {{"uri", root.uri}};
      if (root.name) entry["name"] = *root.name;
      roots.push_back(std::move(entry));
    }
    return json{{"roots", std::move(roots)}};
  }
  throw MCPError(-32601, "Method not found", json());
}

}  // namespace detail

ElicitationRequest ElicitationRequest::from_json(const json& params) {
  if (!params.is_object()) throw std::invalid_argument("MCP elicitation params must be an object");
  if (const auto mode = detail::string_member(params, "mode"); mode && *mode != "form")
    throw std::invalid_argument("MCP elicitation mode '" + *mode + "' is not supported");
  ElicitationRequest request;
  const auto message = detail::string_member(params, "message");
  if (!message) throw std::invalid_argument("MCP elicitation request has no message");
  request.message = *message;
  const auto schema = params.find("requestedSchema");
  if (schema == params.end() || !schema->is_object())
    throw std::invalid_argument("MCP elicitation request has no requestedSchema object");
  request.requested_schema = *schema;
  request.raw = params;
  return request;
}

SamplingRequest SamplingRequest::from_json(const json& params) {
  if (!params.is_object()) throw std::invalid_argument("MCP sampling params must be an object");
  SamplingRequest request;
  const auto messages = params.find("messages");
  if (messages == params.end() || !messages->is_array())
    throw std::invalid_argument("MCP sampling request has no messages array");
  request.messages = *messages;
  request.system_prompt = detail::string_member(params, "systemPrompt");
  const auto max_tokens = params.find("maxTokens");
  if (max_tokens == params.end() || !max_tokens->is_number_integer())
    throw std::invalid_argument("MCP sampling request has no integer maxTokens");
  request.max_tokens = max_tokens->get<std::int64_t>();
  request.raw = params;
  return request;
}

json SamplingResult::to_json() const {
  json result = json::object();
  result["role"] = role;
  result["content"] = content;
  result["model"] = model;
  if (stop_reason) result["stopReason"] = *stop_reason;
  return result;
}

}  // namespace orvane::mcp
