// The built orvane-mcp program against real MCP servers from npm over every
// transport each offers: its commands, their output and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/peers.hpp"
#include "tests/support/node_servers.hpp"

extern char** environ;

namespace orvane::interop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kCli = ORVANE_CLI;

// Runs at most this many programs at once: each stdio run starts a Node
// server, which costs more than the rest of the run.
constexpr std::size_t kParallelRuns = 4;
constexpr auto kRunLimit = 30s;

struct Outcome {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// One orvane-mcp process with standard output and error in files of `dir`.
class CliRun {
 public:
  CliRun(const fs::path& dir, std::size_t index, std::vector<std::string> args)
      : out_(dir / ("out" + std::to_string(index))), err_(dir / ("err" + std::to_string(index))) {
    args.insert(args.begin(), kCli);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = ::posix_spawn(&pid_, kCli.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      ADD_FAILURE() << "posix_spawn " << kCli << ": " << spawned;
    }
  }
  CliRun(const CliRun&) = delete;
  CliRun& operator=(const CliRun&) = delete;
  ~CliRun() { wait(); }

  // Waits for the program to end; one still running after kRunLimit is
  // killed and fails the test.
  Outcome wait() {
    if (pid_ > 0) {
      int status = 0;
      const auto give_up = std::chrono::steady_clock::now() + kRunLimit;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          ADD_FAILURE() << "orvane-mcp did not end within " << kRunLimit.count() << " s";
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
      pid_ = -1;
      outcome_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      outcome_.out = read_file(out_);
      outcome_.err = read_file(err_);
    }
    return outcome_;
  }

 private:
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  Outcome outcome_;
};

struct Case {
  std::string what;
  std::vector<std::string> words;
  int status;
  std::string out;  // standard output contains this
  std::string err;  // standard error contains this
};

// Also checks that the other stream stays quiet where it should: no error
// text after a success, no result after a failure of the call itself.
void check(const Case& c, const Outcome& run) {
  SCOPED_TRACE(c.what);
  EXPECT_EQ(run.status, c.status) << "stdout: " << run.out << "\nstderr: " << run.err;
  EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
  EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  if (c.status == 0) {
    EXPECT_EQ(run.err, "");
  }
  if (c.status >= 2) {
    EXPECT_EQ(run.out, "");
  }
}

class InteropCli : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvane-interop-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs every case, a few at a time, and checks each.
  void run_all(const std::vector<Case>& cases) {
    for (std::size_t first = 0; first < cases.size(); first += kParallelRuns) {
      std::vector<std::unique_ptr<CliRun>> runs;
      for (std::size_t i = first; i < std::min(cases.size(), first + kParallelRuns); ++i)
        runs.push_back(std::make_unique<CliRun>(dir_, i, cases[i].words));
      for (std::size_t i = 0; i < runs.size(); ++i) check(cases[first + i], runs[i]->wait());
    }
  }

  fs::path dir_;
};

class InteropCliPeers : public InteropCli, public testing::WithParamInterface<Peer> {};

TEST_P(InteropCliPeers, CommandsAndExitStatuses) {
  const Peer peer = GetParam();
  const ServerFacts& server = facts(peer);
  const auto words = [&](const std::vector<std::string>& command,
                         const std::vector<std::string>& options = {}) {
    return cli_words(peer, command, options);
  };
  const ToolCall echo = server.echo();
  const ToolCall& typed = server.typed;
  const ToolCall& failing = server.failing;
  std::vector<Case> cases = {
      {"info", words({"info"}), 0, "server:       " + server.name + " ", ""},
      {"info as JSON", words({"info"}, {"--json"}), 0, "\"protocolVersion\": \"2025-11-25\"", ""},
      {"tools", words({"tools"}), 0, server.tools_out, ""},
      {"tools as JSON", words({"tools"}, {"--json"}), 0, "\"outputSchema\": {", ""},
      {"call", words({"call", echo.tool, echo.arguments.dump()}), 0, echo.text + "\n", ""},
      {"call, typed, as JSON", words({"call", typed.tool, typed.arguments.dump()}, {"--json"}), 0,
       "\"structuredContent\": {", ""},
      {"tool reports an error", words({"call", failing.tool, failing.arguments.dump()}), 1,
       failing.text, "orvane-mcp: tool '" + failing.tool + "' reported an error\n"},
      {"unknown tool", words({"call", "no_such_tool"}), 6, "",
       "orvane-mcp: the server lists no tool named 'no_such_tool'\n"},
      {"rpc", words({"rpc", "tools/list", "{}"}), 0, "\"tools\": [", ""},
      {"rpc answered with an error", words({"rpc", "no/such"}), 6, "",
       "orvane-mcp: MCP JSON-RPC error: Method not found\n"},
      {"bad JSON arguments", words({"call", echo.tool, R"({"text":)"}), 2, "",
       "orvane-mcp: invalid JSON argument: [json.exception.parse_error.101]"},
  };
  if (!server.broken_tool.empty()) {
    cases.push_back({"output schema violated", words({"call", server.broken_tool}), 3, "",
                     "orvane-mcp: MCP structuredContent at $ /sum has the wrong JSON type\n"});
  }
  run_all(cases);
}

INSTANTIATE_TEST_SUITE_P(Peers, InteropCliPeers, testing::ValuesIn(all_peers), PeerName());

TEST_F(InteropCli, ConnectionAndStartFailures) {
  // The shell writes its pid, which the server then keeps, into "pid".
  const std::string pid_file = (dir_ / "pid").string();
  std::vector<std::string> wrapped = {"--", "/bin/sh", "-c", "echo $$ > \"$0\"; exec \"$@\"",
                                      pid_file};
  for (const std::string& word : stdio_argv(Peer::SdkStdio)) wrapped.push_back(word);
  const auto with_server = [&](std::vector<std::string> command) {
    command.insert(command.end(), wrapped.begin(), wrapped.end());
    return command;
  };
  run_all({
      {"bad JSON arguments start no server", with_server({"call", "echo", "{x"}), 2, "",
       "orvane-mcp: invalid JSON argument: "},
      {"server exits at once",
       {"info", "--", test::node_program(), test::sdk_test_server_script()},
       3,
       "",
       "orvane-mcp: MCP stdio server exited with status 2 before answering; its standard error "
       "ends: usage: sdk_test_server.mjs"},
      {"nothing listens at the URL",
       {closed_url(), "info"},
       3,
       "",
       "orvane-mcp: MCP HTTP request failed: Couldn't connect to server"},
      {"path the server does not serve",
       {origin(Peer::SdkHttpJson) + "/elsewhere", "tools"},
       3,
       "",
       "orvane-mcp: MCP error (HTTP 404) for " + origin(Peer::SdkHttpJson) + "/elsewhere: "},
  });
  EXPECT_FALSE(fs::exists(pid_file));
}

}  // namespace
}  // namespace orvane::interop
