// orvane-mcp: talks to any MCP server from the command line, over streamable
// HTTP or to a server started as a child process.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cli/command_line.hpp"
#include "interfaces/run_sync.hpp"
#include "mcp/client.hpp"

extern char** environ;

namespace {

using namespace orvane;

constexpr const char* kClientName = "orvane-mcp";

// Servers log to standard error. A short-lived client can afford to keep far
// more of it than the library's default before the session is ended.
constexpr std::size_t kMaxServerStderrBytes = 1024 * 1024;

enum ExitStatus : int { kSuccess = 0, kToolError = 1, kUsageError = 2, kFailure = 3 };

// A failure found by this program rather than the library: exit status 3.
class ServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// This process's environment with `overrides` applied: replaced in place
// when the key exists, appended otherwise.
std::vector<std::pair<std::string, std::string>> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::unordered_set<std::string> seen;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == 0 || equals == std::string_view::npos) continue;
    std::string key(text.substr(0, equals));
    if (!seen.insert(key).second) continue;
    entries.emplace_back(std::move(key), std::string(text.substr(equals + 1)));
  }
  for (const auto& [key, value] : overrides) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&key = key](const auto& entry) { return entry.first == key; });
    if (it == entries.end()) {
      entries.emplace_back(key, value);
    } else {
      it->second = value;
    }
  }
  return entries;
}

mcp::MCPClient make_client(const cli::Options& options) {
  if (!options.url.empty()) {
    mcp::MCPClientConfig config;
    config.headers = options.headers;
    if (options.timeout) config.timeout_ms = options.timeout->count();
    return mcp::MCPClient(options.url, std::move(config));
  }
  mcp::StdioClientConfig config;
  config.argv = options.server_command;
  config.cwd = options.cwd;
  if (!options.environment.empty()) {
    config.environment_mode = mcp::StdioEnvironmentMode::Replace;
    config.environment = environment_with(options.environment);
  }
  config.max_stderr_bytes = kMaxServerStderrBytes;
  if (options.timeout) {
    config.request_timeout = *options.timeout;
    config.startup_timeout = *options.timeout;
  }
  return mcp::MCPClient(std::move(config));
}

std::string text_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return "?";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string capability_names(const json& capabilities) {
  std::string names;
  for (const auto& [name, value] : capabilities.items()) {
    names += (names.empty() ? "" : ", ") + name;
  }
  return names.empty() ? "none" : names;
}

int print_info(mcp::MCPClient& client, bool as_json) {
  client.initialize(kClientName);
  const mcp::InitializeResult info = client.get_initialize_result();
  if (as_json) {
    std::cout << info.raw.dump(2) << '\n';
    return kSuccess;
  }
  std::cout << "server:       " << text_member(info.server_info, "name") << ' '
            << text_member(info.server_info, "version") << '\n'
            << "protocol:     " << info.protocol_version << '\n'
            << "capabilities: " << capability_names(info.capabilities) << '\n';
  if (!info.instructions.empty()) std::cout << "instructions: " << info.instructions << '\n';
  return kSuccess;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

int print_tools(mcp::MCPClient& client, bool as_json) {
  client.initialize(kClientName);
  const std::vector<mcp::ToolDefinition> tools = client.get_tool_definitions();
  if (as_json) {
    json definitions = json::array();
    for (const mcp::ToolDefinition& tool : tools) definitions.push_back(tool.raw);
    std::cout << definitions.dump(2) << '\n';
    return kSuccess;
  }
  std::size_t width = 0;
  for (const mcp::ToolDefinition& tool : tools) width = std::max(width, tool.name.size());
  for (const mcp::ToolDefinition& tool : tools) {
    std::string line = tool.name;
    if (!tool.description.empty()) {
      line += std::string(width - tool.name.size() + 2, ' ') + first_line(tool.description);
    }
    std::cout << line << '\n';
  }
  return kSuccess;
}

int call_tool(mcp::MCPClient& client, const std::string& name, const json& arguments,
              bool as_json) {
  client.initialize(kClientName);
  // The listing also records the tool's output schema, which the typed call
  // then checks the structured result against.
  const std::vector<mcp::ToolDefinition> tools = client.get_tool_definitions();
  const bool listed = std::any_of(tools.begin(), tools.end(), [&](const mcp::ToolDefinition& tool) {
    return tool.name == name;
  });
  if (!listed) throw ServerError("the server lists no tool named '" + name + "'");

  const mcp::CallToolResult result = client.call_tool_result(name, arguments);
  std::cout << (as_json ? result.raw.dump(2) : mcp::render_tool_text(result, 2)) << '\n';
  if (result.is_error) {
    std::cerr << "orvane-mcp: tool '" << name << "' reported an error\n";
    return kToolError;
  }
  return kSuccess;
}

int call_method(mcp::MCPClient& client, const std::string& method, const json& params) {
  client.initialize(kClientName);
  // Only the transport's request timeout bounds the call.
  const json result = async::run_sync<json>(
      client.rpc_call_async(method, params, std::chrono::steady_clock::time_point::max(), nullptr),
      nullptr);
  std::cout << result.dump(2) << '\n';
  return kSuccess;
}

int run(mcp::MCPClient& client, const cli::Options& options, const json& argument) {
  switch (options.command) {
    case cli::Command::Info:
      return print_info(client, options.json_output);
    case cli::Command::Tools:
      return print_tools(client, options.json_output);
    case cli::Command::Call:
      return call_tool(client, options.name, argument, options.json_output);
    case cli::Command::Rpc:
      return call_method(client, options.name, argument);
  }
  return kUsageError;
}

void report(const std::exception& error) { std::cerr << "orvane-mcp: " << error.what() << '\n'; }

// The end of a long log is what explains a failure.
constexpr std::size_t kShownStderrBytes = 8 * 1024;

void report_server_stderr(const mcp::MCPClient& client) {
  std::string text = client.captured_stderr();
  if (text.empty()) return;
  if (text.size() > kShownStderrBytes) {
    std::cerr << "orvane-mcp: the end of the server's standard error:\n";
    text.erase(0, text.size() - kShownStderrBytes);
    // Start at a line, unless the tail is one long line.
    const auto newline = text.find('\n');
    if (newline != std::string::npos && newline + 1 < text.size()) text.erase(0, newline + 1);
  } else {
    std::cerr << "orvane-mcp: the server's standard error:\n";
  }
  std::cerr << text;
  if (text.back() != '\n') std::cerr << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  cli::Options options;
  json argument = json::object();
  try {
    options = cli::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (options.help) {
      std::cout << cli::usage_text;
      return kSuccess;
    }
    if (options.version) {
      std::cout << "orvane-mcp " ORVANE_VERSION "\n";
      return kSuccess;
    }
    // Read before any server starts, so that a bad argument starts nothing.
    if (options.json_argument) argument = cli::read_json_argument(*options.json_argument);
    if (options.command == cli::Command::Call && !argument.is_object()) {
      throw cli::UsageError("tool arguments must be a JSON object");
    }
  } catch (const cli::UsageError& error) {
    report(error);
    std::cerr << "Try 'orvane-mcp --help'.\n";
    return kUsageError;
  }

  std::optional<mcp::MCPClient> client;
  try {
    client.emplace(make_client(options));
  } catch (const std::invalid_argument& error) {  // a bad URL or server command line
    report(error);
    return kUsageError;
  } catch (const std::exception& error) {
    report(error);
    return kFailure;
  }

  try {
    return run(*client, options, argument);
  } catch (const std::exception& error) {
    report(error);
    report_server_stderr(*client);
    return kFailure;
  }
}
