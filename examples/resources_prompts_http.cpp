// Resources, prompts and a question from the server, over streamable HTTP:
//
//   resources_prompts_http URL [TOOL]
//
// Connects to the MCP server at URL, lists its resources and reads the first
// one, lists its prompts and gets the first that needs no argument, and, given
// TOOL, calls that tool with no arguments. A server may ask the user questions
// while it works ("elicitation/create"); the handler below answers them the way
// a program with no user at hand might: every field with a default keeps it,
// and each required field without one gets a plausible value of its type.
//
// Against the reference server of the MCP project, for instance:
//   PORT=3001 node server-everything/dist/index.js streamableHttp
//   resources_prompts_http http://127.0.0.1:3001/mcp trigger-elicitation-request
#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>

#include "mcp/client.hpp"

namespace {

using orvane::json;
namespace mcp = orvane::mcp;

// Text from the server, made safe for a terminal: control characters (C0, DEL
// and C1) become \xNN; line feeds and other UTF-8 stay.
std::string printable(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool c1 = byte == 0xc2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if ((byte < 0x20 && byte != '\n') || byte == 0x7f || c1) {
      const auto shown = c1 ? static_cast<unsigned char>(text[++i]) : byte;
      out += "\\x";
      out += hex[shown >> 4];
      out += hex[shown & 0xf];
    } else {
      out += text[i];
    }
  }
  return out;
}

// A value for a required field that has no default, by its type and format.
json plausible_value(const json& field) {
  const std::string type = field.value("type", "string");
  if (field.contains("enum") && field["enum"].is_array() && !field["enum"].empty())
    return field["enum"][0];
  if (field.contains("oneOf") && field["oneOf"].is_array() && !field["oneOf"].empty())
    return field["oneOf"][0].value("const", json());
  if (type == "boolean") return false;
  if (type == "integer" || type == "number") return field.value("minimum", json(0));
  if (type == "array") return json::array();
  const std::string format = field.value("format", "");
  if (format == "email") return "someone@example.org";
  if (format == "uri") return "https://example.org/";
  if (format == "date") return "2000-01-01";
  if (format == "date-time") return "2000-01-01T00:00:00Z";
  return "orvane example";
}

// Shows the question and answers it. Runs on the session's event thread while
// the call that led to the question waits.
mcp::ElicitationResult answer(const mcp::ElicitationRequest& request) {
  std::cout << "the server asks: " << printable(request.message) << '\n';
  mcp::ElicitationResult result;
  result.action = mcp::ElicitationResult::Action::Accept;
  const json& schema = request.requested_schema;
  const json properties = schema.value("properties", json::object());
  const json required = schema.value("required", json::array());
  for (const auto& [name, field] : properties.items()) {
    const bool is_required =
        required.is_array() && std::find(required.begin(), required.end(), name) != required.end();
    std::cout << "  " << printable(name) << (is_required ? " (required)" : "");
    if (field.contains("default")) {
      // Left out of the answer: the client sends the default.
      std::cout << ", default " << printable(field["default"].dump()) << '\n';
    } else if (is_required) {
      result.content[name] = plausible_value(field);
      std::cout << ", answered " << printable(result.content[name].dump()) << '\n';
    } else {
      std::cout << ", left out\n";
    }
  }
  return result;
}

void show_resources(mcp::MCPClient& client) {
  const std::vector<mcp::Resource> resources = client.list_all_resources();
  std::cout << resources.size() << " resources\n";
  for (const auto& resource : resources)
    std::cout << "  " << printable(resource.uri) << "  " << printable(resource.name) << '\n';
  if (resources.empty()) return;

  const mcp::ReadResourceResult read = client.read_resource(resources.front().uri);
  for (const auto& contents : read.contents) {
    std::cout << "read " << printable(contents.uri) << ": ";
    if (contents.is_blob) {
      std::cout << contents.text.size() << " bytes of " << printable(contents.mime_type) << '\n';
    } else {
      const std::string_view text = contents.text;
      std::cout << printable(text.substr(0, text.find('\n'))) << '\n';
    }
  }
}

void show_prompts(mcp::MCPClient& client) {
  const std::vector<mcp::Prompt> prompts = client.list_all_prompts();
  std::cout << prompts.size() << " prompts\n";
  const mcp::Prompt* plain = nullptr;
  for (const auto& prompt : prompts) {
    std::cout << "  " << printable(prompt.name);
    for (const auto& argument : prompt.arguments)
      std::cout << (argument.required ? " <" : " [") << printable(argument.name)
                << (argument.required ? ">" : "]");
    std::cout << '\n';
    const bool needs_none =
        std::none_of(prompt.arguments.begin(), prompt.arguments.end(),
                     [](const mcp::PromptArgument& argument) { return argument.required; });
    if (!plain && needs_none) plain = &prompt;
  }
  if (!plain) return;

  const mcp::GetPromptResult got = client.get_prompt(plain->name);
  std::cout << "prompt " << printable(plain->name) << ":\n";
  for (const auto& message : got.messages) {
    const std::string text = message.content.kind == mcp::ContentKind::Text
                                 ? message.content.text
                                 : "(" + message.content.raw.value("type", "?") + " content)";
    std::cout << "  " << printable(message.role) << ": " << printable(text) << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: resources_prompts_http URL [TOOL]\n";
    return 2;
  }
  try {
    mcp::MCPClientConfig config;
    // Setting a handler declares the capability in "initialize".
    config.handlers.elicitation = answer;
    mcp::MCPClient client(argv[1], config);

    client.initialize("orvane-example");
    const mcp::InitializeResult info = client.get_initialize_result();
    std::cout << "connected to " << printable(info.server_info.value("name", "?")) << '\n';
    show_resources(client);
    show_prompts(client);

    if (argc == 3) {
      const mcp::CallToolResult result = client.call_tool_result(argv[2], json::object());
      std::cout << printable(argv[2]) << " -> " << printable(mcp::render_tool_text(result)) << '\n';
    }
    client.shutdown();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "error: " << printable(e.what()) << '\n';
    return 1;
  }
}
