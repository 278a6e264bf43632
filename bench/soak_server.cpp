// A stdio MCP server for the soak program: answers "initialize" and
// "tools/call" (any tool; the result's text is the call's arguments), ignores
// notifications, and misbehaves when asked to:
//
//   --exit-early      exit without answering when the first request arrives
//   --ignore-sigterm  behave, but ignore SIGTERM
//   --stderr-flood=N  write N bytes to standard error before the first answer
//   --garbage         answer every request with a line that is not JSON
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using json = nlohmann::json;

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) std::_Exit(1);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void flood_stderr(std::size_t bytes) {
  const std::string chunk(4096, 'e');
  while (bytes > 0) {
    const std::size_t n = bytes < chunk.size() ? bytes : chunk.size();
    write_all(STDERR_FILENO, chunk.data(), n);
    bytes -= n;
  }
}

json answer(const json& request) {
  const std::string method = request.value("method", "");
  json result;
  if (method == "initialize") {
    result = {{"protocolVersion", "2025-11-25"},
              {"capabilities", {{"tools", json::object()}}},
              {"serverInfo", {{"name", "soak"}, {"version", "1"}}}};
  } else if (method == "tools/call") {
    const json arguments = request["params"].value("arguments", json::object());
    result = {{"content", json::array({{{"type", "text"}, {"text", arguments.dump()}}})}};
  } else {
    return {{"jsonrpc", "2.0"},
            {"id", request["id"]},
            {"error", {{"code", -32601}, {"message", "method not found"}}}};
  }
  return {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", std::move(result)}};
}

}  // namespace

int main(int argc, char** argv) {
  bool exit_early = false;
  bool garbage = false;
  std::size_t flood = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exit-early") == 0) exit_early = true;
    if (std::strcmp(argv[i], "--ignore-sigterm") == 0) ::signal(SIGTERM, SIG_IGN);
    if (std::strncmp(argv[i], "--stderr-flood=", 15) == 0) flood = std::stoul(argv[i] + 15);
    if (std::strcmp(argv[i], "--garbage") == 0) garbage = true;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    const json message = json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("id")) continue;
    if (exit_early) return 3;
    if (flood > 0) {
      flood_stderr(flood);
      flood = 0;
    }
    const std::string out = garbage ? std::string("}{ not json\n") : answer(message).dump() + '\n';
    write_all(STDOUT_FILENO, out.data(), out.size());
  }
  return 0;
}
