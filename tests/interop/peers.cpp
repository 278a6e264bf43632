#include "tests/interop/peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "interfaces/run_sync.hpp"
#include "tests/support/node_servers.hpp"
#include "tests/support/proc_counts.hpp"

namespace orvane::interop {
namespace {

using test::NodeHttpServer;
using test::NodeServerKind;

// The HTTP servers, started on first use and stopped when the program's tests
// are done.
class SharedServers : public testing::Environment {
 public:
  static NodeHttpServer& get(NodeServerKind kind) {
    auto& server = servers()[kind];
    if (!server) server = std::make_unique<NodeHttpServer>(kind);
    return *server;
  }

  void TearDown() override { servers().clear(); }

 private:
  static std::map<NodeServerKind, std::unique_ptr<NodeHttpServer>>& servers() {
    static std::map<NodeServerKind, std::unique_ptr<NodeHttpServer>> running;
    return running;
  }
};

[[maybe_unused]] testing::Environment* const shared_servers =
    testing::AddGlobalTestEnvironment(new SharedServers);

NodeServerKind http_kind(Peer peer) {
  switch (peer) {
    case Peer::SdkHttpJson:
      return NodeServerKind::SdkJson;
    case Peer::SdkHttpEventStream:
      return NodeServerKind::SdkEventStream;
    case Peer::EverythingHttp:
      return NodeServerKind::Everything;
    default:
      throw std::logic_error(std::string(to_string(peer)) + " is not an HTTP peer");
  }
}

const ServerFacts sdk_facts{
    "orvane-sdk-test-server",
    {"echo", "add", "fail", "bad_output", "progress"},
    5,
    3,
    "text",
    "",
    {"add", {{"a", 2}, {"b", 3}}, "5"},
    {"fail", {{"text", "boom"}}, "boom"},
    "bad_output",
    "MCP JSON-RPC error: MCP error -32602: Unknown tool: no_such_tool",
    "echo        <text:string>          Returns its text\n"
    "add         <a:number> <b:number>  Adds two numbers\n",
};

// Its schemas declare JSON Schema draft-07, and get-structured-content's
// forbids additional properties.
const ServerFacts everything_facts{
    "mcp-servers/everything",
    {"echo", "get-sum", "get-structured-content"},
    10,
    1,
    "message",
    "Echo: ",
    {"get-structured-content", {{"location", "Chicago"}}, "{\"temperature\":"},
    // Arguments that break the input schema come back as a tool error.
    {"get-sum", {{"a", "x"}, {"b", 1}}, "MCP error -32602: Input validation error"},
    "",
    "MCP error -32602: Tool no_such_tool not found",
    "get-sum                         <a:number> <b:number>                            Returns the "
    "sum of two numbers\n",
};

std::vector<pid_t> child_pids() {
  const pid_t self = ::getpid();
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == self) children.push_back(std::stoi(name));
  }
  std::sort(children.begin(), children.end());
  return children;
}

// Open descriptors: sockets, and all others.
std::pair<std::size_t, std::size_t> descriptor_counts() {
  std::size_t sockets = 0;
  std::size_t others = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // The iterator's own descriptor is gone by the time it is read.
    if (error) continue;
    ++(target.rfind("socket:", 0) == 0 ? sockets : others);
  }
  return {sockets, others};
}

std::string pid_list(const std::vector<pid_t>& pids) {
  std::string text;
  for (pid_t pid : pids) text += (text.empty() ? "" : " ") + std::to_string(pid);
  return "[" + text + "]";
}

}  // namespace

const char* to_string(Peer peer) {
  switch (peer) {
    case Peer::SdkStdio:
      return "SdkStdio";
    case Peer::SdkHttpJson:
      return "SdkHttpJson";
    case Peer::SdkHttpEventStream:
      return "SdkHttpEventStream";
    case Peer::EverythingStdio:
      return "EverythingStdio";
    case Peer::EverythingHttp:
      return "EverythingHttp";
  }
  return "?";
}

bool is_http(Peer peer) { return peer != Peer::SdkStdio && peer != Peer::EverythingStdio; }

bool is_sdk(Peer peer) {
  return peer == Peer::SdkStdio || peer == Peer::SdkHttpJson || peer == Peer::SdkHttpEventStream;
}

const ServerFacts& facts(Peer peer) { return is_sdk(peer) ? sdk_facts : everything_facts; }

std::string url(Peer peer) { return SharedServers::get(http_kind(peer)).url(); }

std::string origin(Peer peer) {
  const std::string address = url(peer);
  return address.substr(0, address.rfind('/'));
}

std::vector<std::string> stdio_argv(Peer peer) {
  if (is_http(peer)) throw std::logic_error(std::string(to_string(peer)) + " is not a stdio peer");
  return is_sdk(peer) ? test::sdk_server_stdio_argv() : test::everything_stdio_argv();
}

std::string closed_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = fd >= 0 &&
                     ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("no free loopback port");
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/mcp";
}

mcp::MCPClient connect(Peer peer) {
  if (is_http(peer)) return mcp::MCPClient(url(peer));
  mcp::StdioClientConfig config;
  config.argv = stdio_argv(peer);
  return mcp::MCPClient(std::move(config));
}

std::vector<std::string> cli_words(Peer peer, const std::vector<std::string>& command,
                                   const std::vector<std::string>& options) {
  std::vector<std::string> words = options;
  if (is_http(peer)) words.push_back(url(peer));
  words.insert(words.end(), command.begin(), command.end());
  if (!is_http(peer)) {
    words.emplace_back("--");
    const std::vector<std::string> argv = stdio_argv(peer);
    words.insert(words.end(), argv.begin(), argv.end());
  }
  return words;
}

ProcessResources process_resources() {
  const auto [sockets, others] = descriptor_counts();
  return {test::thread_count(), others, sockets, child_pids()};
}

asio::awaitable<bool, asio::any_io_executor> arm_a_timer() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
  co_await timer.async_wait(asio::use_awaitable_t<asio::any_io_executor>());
  co_return true;
}

ProcessResources resources_after_warm_up(Peer peer) {
  // ThreadSanitizer adds a thread of its own once the first one starts.
  std::thread([] {}).join();
  // Blocking calls reuse one context per thread; once a bounded wait has
  // armed a timer on it, its reactor keeps its descriptors.
  async::run_sync(arm_a_timer());
  if (is_http(peer)) connect(peer).get_tool_definitions();
  return process_resources();
}

testing::AssertionResult back_to(const ProcessResources& start) {
  ProcessResources now;
  const auto same = [&] {
    return now.threads == start.threads && now.descriptors == start.descriptors &&
           now.sockets <= start.sockets && now.children == start.children;
  };
  test::eventually(
      [&] {
        now = process_resources();
        return same();
      },
      std::chrono::seconds(5));
  std::vector<pid_t> unreaped;
  for (pid_t pid; (pid = ::waitpid(-1, nullptr, WNOHANG)) > 0;) unreaped.push_back(pid);
  if (same() && unreaped.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "threads " << start.threads << " -> " << now.threads << ", descriptors "
         << start.descriptors << " -> " << now.descriptors << ", sockets " << start.sockets
         << " -> " << now.sockets << ", children " << pid_list(start.children) << " -> "
         << pid_list(now.children) << ", exited children nobody reaped " << pid_list(unreaped);
}

}  // namespace orvane::interop
