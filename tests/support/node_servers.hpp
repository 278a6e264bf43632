#pragma once

// MCP servers from npm (tests/servers/node, installed by scripts/setup.sh),
// run as child processes for a test: the SDK test server and server-everything,
// over streamable HTTP on 127.0.0.1 or as argument vectors for a stdio client.
//
// A missing Node.js or node_modules is an error with a hint, never a skip.

#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.hpp"

namespace orvane::test {

#ifndef ORVANE_NODE_SERVERS_DIR
#error "ORVANE_NODE_SERVERS_DIR must name tests/servers/node"
#endif

// Absolute path of tests/servers/node in the source tree.
inline std::string node_servers_dir() { return ORVANE_NODE_SERVERS_DIR; }

// Throws when the npm packages are not installed.
inline void require_node_modules() {
  const std::filesystem::path modules =
      std::filesystem::path(node_servers_dir()) / "node_modules" / "@modelcontextprotocol";
  for (const char* package : {"sdk", "server-everything"}) {
    if (!std::filesystem::exists(modules / package / "package.json")) {
      throw std::runtime_error("npm package @modelcontextprotocol/" + std::string(package) +
                               " is missing under " + node_servers_dir() +
                               "/node_modules: run scripts/setup.sh (npm install there)");
    }
  }
}

// Absolute path of the node program found on PATH; throws when there is none.
inline std::string node_program() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("node is not on PATH: run scripts/setup.sh to install Node.js");
}

inline std::string sdk_test_server_script() { return node_servers_dir() + "/sdk_test_server.mjs"; }

inline std::string everything_script() {
  // Appended in place: GCC 12 warns falsely (-Warray-bounds) about the
  // temporary of operator+ once this is inlined into a large test.
  std::string script = node_servers_dir();
  script += "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  return script;
}

// The SDK test server over stdio; `options` such as {"--page-size", "0"}.
inline std::vector<std::string> sdk_server_stdio_argv(
    const std::vector<std::string>& options = {}) {
  require_node_modules();
  std::vector<std::string> argv{node_program(), sdk_test_server_script(), "--stdio"};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

// server-everything over stdio. It writes a start-up line on standard error.
inline std::vector<std::string> everything_stdio_argv() {
  require_node_modules();
  return {node_program(), everything_script(), "stdio"};
}

enum class NodeServerKind {
  SdkJson,         // SDK test server, application/json responses
  SdkEventStream,  // SDK test server, event-stream responses
  Everything,      // server-everything, event streams with a priming event
};

inline const char* to_string(NodeServerKind kind) {
  switch (kind) {
    case NodeServerKind::SdkJson:
      return "SdkJson";
    case NodeServerKind::SdkEventStream:
      return "SdkEventStream";
    case NodeServerKind::Everything:
      return "Everything";
  }
  return "?";
}

// Names the kind in test output.
inline void PrintTo(NodeServerKind kind, std::ostream* out) { *out << to_string(kind); }

// A Node MCP server over streamable HTTP on 127.0.0.1 with a port of its own
// choosing, started by the constructor (which returns once the server
// listens) and stopped by the destructor.
class NodeHttpServer : public ListeningServer {
 public:
  // `sdk_options` are passed to the SDK test server (for example
  // {"--page-size", "0"}); server-everything takes none.
  explicit NodeHttpServer(NodeServerKind kind, const std::vector<std::string>& sdk_options = {})
      : ListeningServer(command(kind, sdk_options), environment(kind)) {}

 private:
  static std::vector<std::string> command(NodeServerKind kind,
                                          const std::vector<std::string>& sdk_options) {
    require_node_modules();
    if (kind == NodeServerKind::Everything) {
      return {node_program(), "--import", node_servers_dir() + "/loopback.mjs", everything_script(),
              "streamableHttp"};
    }
    std::vector<std::string> argv{node_program(), sdk_test_server_script(), "--http", "--port",
                                  "0"};
    if (kind == NodeServerKind::SdkJson) argv.emplace_back("--json");
    argv.insert(argv.end(), sdk_options.begin(), sdk_options.end());
    return argv;
  }

  static std::vector<std::string> environment(NodeServerKind kind) {
    // The loopback preload announces whichever port the kernel picked.
    if (kind == NodeServerKind::Everything) return {"PORT=0"};
    return {};
  }
};

}  // namespace orvane::test
