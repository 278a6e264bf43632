#include "cli/server_file.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <variant>

#include "cli/terminal_text.hpp"

namespace orvane::cli {
namespace {

std::string server_names(const std::vector<mcp::ServerConfig>& servers) {
  std::string names;
  for (const mcp::ServerConfig& server : servers) {
    names += (names.empty() ? "" : ", ") + quoted_value(server.name);
  }
  return names;
}

const mcp::ServerConfig& chosen_server(const std::vector<mcp::ServerConfig>& servers,
                                       const Options& options) {
  const std::string file = quoted_value(options.config_file);
  if (servers.empty()) throw UsageError("the configuration " + file + " names no server");
  if (options.server_name.empty()) {
    if (servers.size() == 1) return servers.front();
    throw UsageError("the configuration " + file + " names several servers (" +
                     server_names(servers) + "): choose one with --server NAME");
  }
  const auto it = std::find_if(servers.begin(), servers.end(), [&](const mcp::ServerConfig& s) {
    return s.name == options.server_name;
  });
  if (it == servers.end()) {
    throw UsageError("the configuration " + file + " has no server " +
                     quoted_value(options.server_name) + " (it has " + server_names(servers) + ")");
  }
  return *it;
}

// A word of a command line as a shell would need it: quoted when it is
// empty or holds a space or quote, so that the line reads unambiguously.
std::string shell_word(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\n'\"\\$`") == std::string::npos) return word;
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::vector<mcp::ServerConfig> read_server_file(const std::string& path) {
  const json value = read_json_file(path, "server configuration");
  try {
    return mcp::parse_server_configs(value);
  } catch (const std::invalid_argument& error) {
    throw UsageError(quoted_value(path) + ": " + error.what());
  }
}

void use_server_from_file(Options& options) {
  const std::vector<mcp::ServerConfig> servers = read_server_file(options.config_file);
  const mcp::ServerConfig& server = chosen_server(servers, options);
  if (const auto* stdio = std::get_if<mcp::StdioClientConfig>(&server.transport)) {
    options.server_command = stdio->argv;
    if (options.cwd.empty()) options.cwd = stdio->cwd;
    // The file's environment is already the whole environment with its
    // entries applied; -e entries come after it and so win.
    if (stdio->environment_mode == mcp::StdioEnvironmentMode::Replace) {
      options.environment.insert(options.environment.begin(), stdio->environment.begin(),
                                 stdio->environment.end());
    }
  } else {
    const auto& http = std::get<mcp::HttpServerConfig>(server.transport);
    for (const auto& [name, value] : http.config.headers) {
      if (const char* problem = header_problem(name, value)) {
        throw UsageError("the configuration " + quoted_value(options.config_file) + ": server " +
                         quoted_value(server.name) + ": " + problem + " in header " +
                         quoted_value(name));
      }
    }
    options.url = http.url;
    options.headers.insert(options.headers.begin(), http.config.headers.begin(),
                           http.config.headers.end());
  }
  check_server_options(options);
}

void list_servers(const std::vector<mcp::ServerConfig>& servers, bool as_json, std::ostream& out) {
  if (as_json) {
    json list = json::array();
    for (const mcp::ServerConfig& server : servers) {
      json entry = {{"name", server.name}};
      if (const auto* stdio = std::get_if<mcp::StdioClientConfig>(&server.transport)) {
        entry["command"] = stdio->argv;
      } else {
        entry["url"] = std::get<mcp::HttpServerConfig>(server.transport).url;
      }
      list.push_back(std::move(entry));
    }
    out << terminal_json(list) << '\n';
    return;
  }
  std::size_t width = 0;
  for (const mcp::ServerConfig& server : servers) width = std::max(width, server.name.size());
  for (const mcp::ServerConfig& server : servers) {
    std::string target;
    if (const auto* stdio = std::get_if<mcp::StdioClientConfig>(&server.transport)) {
      for (const std::string& word : stdio->argv) {
        target += (target.empty() ? "" : " ") + shell_word(word);
      }
    } else {
      target = std::get<mcp::HttpServerConfig>(server.transport).url;
    }
    // Names are plain ASCII (the file's rules); the rest is escaped whole.
    out << server.name << std::string(width - server.name.size() + 2, ' ') << terminal_line(target)
        << '\n';
  }
}

}  // namespace orvane::cli
