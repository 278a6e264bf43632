// "mcpServers" configurations into client configurations and clients.
#include "mcp/server_config.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "mcp/session/transport_errors.hpp"

extern char** environ;

namespace orvane::mcp {
namespace {

bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > max_server_name_bytes) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

[[noreturn]] void reject(const std::string& name, const std::string& problem) {
  throw std::invalid_argument("MCP server configuration \"" + detail::escaped_for_message(name) +
                              "\": " + problem);
}

std::string string_member(const std::string& name, const json& entry, const char* key) {
  const json& value = entry.at(key);
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    reject(name, std::string("\"") + key + "\" must be a non-empty string");
  }
  return value.get<std::string>();
}

// An optional object whose values are all strings, as (key, value) pairs.
std::vector<std::pair<std::string, std::string>> string_pairs(const std::string& name,
                                                              const json& entry, const char* key) {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return out;
  const std::string problem = std::string("\"") + key + "\" must be an object of strings";
  if (!it->is_object()) reject(name, problem);
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) reject(name, problem);
    out.emplace_back(k, v.get<std::string>());
  }
  return out;
}

// The host's environment with `overrides` added or replacing same-named
// entries: a server's "env" adds to what it would inherit.
std::vector<std::pair<std::string, std::string>> merged_environment(
    const std::string& name, const std::vector<std::pair<std::string, std::string>>& overrides) {
  for (const auto& [key, value] : overrides) {
    if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      reject(name, "\"env\" has an invalid variable name or value");
    }
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    std::string key(*entry, static_cast<std::size_t>(equals - *entry));
    const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                      [&](const auto& o) { return o.first == key; });
    if (!replaced) out.emplace_back(std::move(key), std::string(equals + 1));
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

StdioClientConfig stdio_config(const std::string& name, const json& entry) {
  StdioClientConfig config;
  config.argv.push_back(string_member(name, entry, "command"));
  if (auto args = entry.find("args"); args != entry.end() && !args->is_null()) {
    if (!args->is_array()) reject(name, "\"args\" must be an array of strings");
    for (const json& arg : *args) {
      if (!arg.is_string()) reject(name, "\"args\" must be an array of strings");
      config.argv.push_back(arg.get<std::string>());
    }
  }
  if (auto cwd = entry.find("cwd"); cwd != entry.end() && !cwd->is_null()) {
    config.cwd = string_member(name, entry, "cwd");
  }
  const auto env = string_pairs(name, entry, "env");
  if (entry.contains("env") && !entry.at("env").is_null()) {
    config.environment = merged_environment(name, env);
    config.environment_mode = StdioEnvironmentMode::Replace;
  }
  return config;
}

HttpServerConfig http_config(const std::string& name, const json& entry) {
  HttpServerConfig config;
  config.url = string_member(name, entry, "url");
  // As every MCP client reads an editor's entry: the URL is the endpoint itself.
  config.config.path_as_given = true;
  config.config.headers = string_pairs(name, entry, "headers");
  return config;
}

ServerConfig server_config(const std::string& name, const json& entry) {
  if (!valid_name(name)) {
    reject(name, "the name must be 1 to " + std::to_string(max_server_name_bytes) +
                     " letters, digits, '_', '-' or '.'");
  }
  if (!entry.is_object()) reject(name, "the entry must be an object");
  const bool command = entry.contains("command");
  const bool url = entry.contains("url");
  if (command == url) reject(name, "needs exactly one of \"command\" and \"url\"");
  if (command) return {name, stdio_config(name, entry)};
  return {name, http_config(name, entry)};
}

}  // namespace

std::vector<ServerConfig> parse_server_configs(const json& value) {
  auto servers = value.is_object() ? value.find("mcpServers") : value.end();
  if (!value.is_object() || servers == value.end() || !servers->is_object()) {
    throw std::invalid_argument("MCP server configuration needs an \"mcpServers\" object");
  }
  std::vector<ServerConfig> configs;
  for (const auto& [name, entry] : servers->items()) configs.push_back(server_config(name, entry));
  return configs;
}

MCPClient make_client(const ServerConfig& config) {
  try {
    if (const auto* stdio = std::get_if<StdioClientConfig>(&config.transport)) {
      return MCPClient(*stdio);
    }
    const auto& http = std::get<HttpServerConfig>(config.transport);
    return MCPClient(http.url, http.config);
  } catch (const std::invalid_argument& e) {
    reject(config.name, e.what());
  }
}

std::vector<std::pair<std::string, MCPClient>> make_clients(const json& value) {
  const std::vector<ServerConfig> configs = parse_server_configs(value);
  std::vector<std::pair<std::string, MCPClient>> clients;
  clients.reserve(configs.size());
  try {
    for (const ServerConfig& config : configs)
      clients.emplace_back(config.name, make_client(config));
  } catch (...) {
    // A client's destructor leaves its session running; a started child
    // must not outlive the failed call.
    for (auto& [name, client] : clients) client.shutdown();
    throw;
  }
  return clients;
}

}  // namespace orvane::mcp
