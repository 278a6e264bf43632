// The built orvane-mcp program against the in-tree stdio servers: standard
// output, standard error and exit status for a table of command lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kCli = ORVANE_CLI;
const std::string kOps = ORVANE_OPS_TEST_SERVER;
const std::string kExample = ORVANE_EXAMPLE_SERVER;

struct Outcome {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvane-cli-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path(const std::string& name) const { return dir_ / name; }

  // Runs the program with `input` on standard input; a run that has not
  // ended after 20 s is killed and fails the test.
  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    std::ofstream(path("stdin")) << input;
    std::vector<std::string> words{kCli};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, path("stdin").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, path("stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, path("stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const auto started = std::chrono::steady_clock::now();
    const int spawned = ::posix_spawn(&pid, kCli.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Outcome result;
    if (spawned != 0) {
      ADD_FAILURE() << "posix_spawn: " << spawned;
      return result;
    }
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - started > 20s) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wait_status, 0);
        ADD_FAILURE() << "orvane-mcp did not end within 20 s";
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
    result.out = read_file(path("stdout"));
    result.err = read_file(path("stderr"));
    return result;
  }

  fs::path dir_;
};

struct Case {
  const char* what;
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string out;  // standard output must contain this
  std::string err;  // standard error must contain this
  bool exact_out = false;
};

// Also checks the other stream stays quiet where that matters: no result on
// standard output after a failure, no error text after a success.
void check(const Case& c, const Outcome& run) {
  SCOPED_TRACE(c.what);
  EXPECT_EQ(run.status, c.status) << "stdout: " << run.out << "\nstderr: " << run.err;
  if (c.exact_out) {
    EXPECT_EQ(run.out, c.out);
  } else {
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
  }
  EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  if (c.status == 0) {
    EXPECT_EQ(run.err, "");
  }
  if (c.status >= 2) {
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(CliTest, CommandTable) {
  std::ofstream(path("args.json")) << R"({"text": "from a file"})";
  const std::string at_file = "@" + path("args.json").string();
  const Case cases[] = {
      {"help", {"--help"}, "", 0, "usage: orvane-mcp [OPTIONS] URL COMMAND"},
      {"version", {"--version"}, "", 0, "orvane-mcp 0.1.0\n", "", true},
      {"info",
       {"info", "--", kExample},
       "",
       0,
       "server:       example-server 1.0.0\nprotocol:     2025-11-25\ncapabilities: tools\n",
       "",
       true},
      {"info as JSON",
       {"--json", "info", "--", kExample},
       "",
       0,
       "\"protocolVersion\": \"2025-11-25\""},
      {"tools over three pages",
       {"tools", "--", kOps},
       "",
       0,
       "sum     test tool sum\nplain   test tool plain\nfail    test tool fail\n"
       "broken  test tool broken\n",
       "",
       true},
      {"tools as JSON", {"tools", "--json", "--", kExample}, "", 0, "\"outputSchema\": {"},
      {"call, text content",
       {"call", "add", R"({"a": 2, "b": 3})", "--", kExample},
       "",
       0,
       "5\n",
       "",
       true},
      {"call, arguments from a file",
       {"call", "echo", at_file, "--", kExample},
       "",
       0,
       "from a file\n",
       "",
       true},
      {"call, arguments from standard input",
       {"call", "echo", "-", "--", kExample},
       R"({"text": "from stdin"})",
       0,
       "from stdin\n",
       "",
       true},
      {"call as JSON",
       {"--json", "call", "sum", R"({"a":1,"b":2})", "--", kOps},
       "",
       0,
       "\"structuredContent\": {\n    \"sum\": 3\n  }"},
      {"tool reports an error",
       {"call", "fail", "--", kOps},
       "",
       1,
       "boom\n",
       "orvane-mcp: tool 'fail' reported an error"},
      {"output schema violated",
       {"call", "broken", R"({"a":1})", "--", kOps},
       "",
       3,
       "",
       "orvane-mcp: MCP structuredContent at $ /sum has the wrong JSON type"},
      {"unknown tool",
       {"call", "nope", "--", kOps},
       "",
       3,
       "",
       "the server lists no tool named 'nope'"},
      {"rpc after the handshake", {"rpc", "test/stats", "--", kOps}, "", 0, "\"initialize\": 1"},
      {"rpc with params",
       {"rpc", "test/echo", "[1,2]", "--", kOps},
       "",
       0,
       "{\n  \"params\": [\n    1,\n    2\n  ]\n}\n",
       "",
       true},
      {"rpc answered with an error",
       {"rpc", "no/such", "--", kOps},
       "",
       3,
       "",
       "orvane-mcp: MCP JSON-RPC error: method not found"},
      {"bad JSON arguments",
       {"call", "add", "{x", "--", kExample},
       "",
       2,
       "",
       "orvane-mcp: invalid JSON argument: [json.exception.parse_error.101]"},
      {"arguments not an object",
       {"call", "add", "[1]", "--", kExample},
       "",
       2,
       "",
       "tool arguments must be a JSON object"},
      {"unreadable argument file",
       {"call", "add", "@/nonexistent/args.json", "--", kExample},
       "",
       2,
       "",
       "cannot read '/nonexistent/args.json'"},
      {"URL without a host",
       {"http://:8080/mcp", "info"},
       "",
       2,
       "",
       "orvane-mcp: HTTP endpoint host is empty\n"},
      {"refused connection",
       {"http://127.0.0.1:1/mcp", "info"},
       "",
       3,
       "",
       "orvane-mcp: MCP HTTP request failed: "},
      {"unknown option", {"--bogus", "info", "--", kOps}, "", 2, "", "unknown option '--bogus'"},
      {"unknown command", {"list", "--", kOps}, "", 2, "", "unknown command 'list'"},
      {"no server", {"info"}, "", 2, "", "no server: give a URL or -- COMMAND"},
      {"no command", {"--", kOps}, "", 2, "", "no command given"},
      {"header for a stdio server",
       {"-H", "X-A: 1", "info", "--", kOps},
       "",
       2,
       "",
       "--header applies to URL servers only"},
      {"bad timeout",
       {"--timeout", "soon", "info", "--", kOps},
       "",
       2,
       "",
       "timeout must be a positive number of milliseconds"},
      {"server command does not exist",
       {"info", "--", "/nonexistent/mcp-server"},
       "",
       3,
       "",
       "orvane-mcp: the server's standard error:\nMCP stdio exec failed\n"},
      {"server exits at once",
       {"info", "--", "/bin/sh", "-c", "echo cannot start >&2; exit 1"},
       "",
       3,
       "",
       "orvane-mcp: the server's standard error:\ncannot start\n"},
      {"long server log, shown from a line start to its end",
       {"info", "--", "/bin/sh", "-c", "seq 1 3000 >&2; exit 1"},
       "",
       3,
       "",
       "orvane-mcp: the end of the server's standard error:\n1363\n"},
      {"environment and working directory reach the server",
       {"-e", "GREETING=hello", "-C", "/tmp", "info", "--", "/bin/sh", "-c",
        "echo \"$GREETING from $(pwd)\" >&2; exit 1"},
       "",
       3,
       "",
       "hello from /tmp\n"},
  };
  for (const Case& c : cases) check(c, run(c.args, c.input));
}

// The example server in its HTTP mode, stopped by its pid.
class HttpExampleServer {
 public:
  HttpExampleServer() {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    std::string program = kExample, flag = "--http", address = "127.0.0.1:0";
    char* argv[] = {program.data(), flag.data(), address.data(), nullptr};
    const int spawned = ::posix_spawn(&pid_, kExample.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) pid_ = -1;
    // The one line it prints once it accepts connections; EOF if it died.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const std::string prefix = "listening ";
    if (line.rfind(prefix, 0) == 0) url_ = line.substr(prefix.size());
  }
  ~HttpExampleServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

TEST_F(CliTest, CommandsOverHttp) {
  HttpExampleServer server;
  ASSERT_NE(server.url(), "") << "the example server did not start";
  const std::string url = server.url();
  const Case cases[] = {
      {"info", {url, "info"}, "", 0, "server:       example-server 1.0.0\n"},
      {"tools with a header and a timeout",
       {"-H", "X-Trace: 1", "--timeout", "5000", url, "tools"},
       "",
       0,
       "add   Adds two numbers\necho  Returns its text\n",
       "",
       true},
      {"call", {url, "call", "add", R"({"a": 1, "b": 2})"}, "", 0, "3\n", "", true},
      {"bad header", {"-H", "no colon", url, "info"}, "", 2, "", "header must be 'NAME: VALUE'"},
      {"environment for an HTTP server",
       {"-e", "A=1", url, "info"},
       "",
       2,
       "",
       "--env and --cwd apply to command servers only"},
  };
  for (const Case& c : cases) check(c, run(c.args, c.input));
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The server's process id, written by its shell wrapper before it execs.
pid_t server_pid(const fs::path& file) { return static_cast<pid_t>(std::stol(read_file(file))); }

TEST_F(CliTest, ServersEndWithTheProgram) {
  const std::string pid_file = path("pid").string();
  const Outcome ok =
      run({"tools", "--", "/bin/sh", "-c", "echo $$ > \"$0\"; exec \"$1\"", pid_file, kOps});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_FALSE(process_exists(server_pid(pid_file)));

  // A server that never answers is bounded by the timeout and then ended.
  const Outcome hung = run({"--timeout", "300", "info", "--", "/bin/sh", "-c",
                            "echo $$ > \"$0\"; exec sleep 30", pid_file});
  EXPECT_EQ(hung.status, 3);
  EXPECT_EQ(hung.err, "orvane-mcp: MCP RPC deadline elapsed\n");
  EXPECT_LT(hung.took, 5s);
  EXPECT_FALSE(process_exists(server_pid(pid_file)));
}

}  // namespace
