// The orvane-mcp program against the npm servers (scripts/setup.sh installs them):
// server-everything and the two-way test server, some questions on a pseudo-terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/cli/cli_run.hpp"
#include "tests/support/node_servers.hpp"

extern char** environ;

namespace {

using namespace orvane::test::cli_run;

// The two-way session from the command line: server log lines, questions
// answered for scripts, the progress bar and ping, against server-everything,
// the two-way test server and the hostile server.
std::vector<std::string> with_server(std::vector<std::string> args,
                                     const std::vector<std::string>& server) {
  args.push_back("--");
  args.insert(args.end(), server.begin(), server.end());
  return args;
}

std::string without_carriage_returns(std::string text) {
  std::erase(text, '\r');
  return text;
}

TEST_F(CliTest, TwoWaySession) {
  const std::vector<std::string> everything = orvane::test::everything_stdio_argv();
  const std::vector<std::string> two_way{orvane::test::node_program(),
                                         orvane::test::node_servers_dir() + "/two_way_server.mjs",
                                         "--stdio"};
  const std::string form =
      R"({"method": "elicitation/create", "params": {"message": "Colour?", "requestedSchema": {)"
      R"("type": "object", "required": ["color"], "properties": {)"
      R"("color": {"type": "string", "default": "blue"}, "n": {"type": "integer", "default": 4}}}}})";
  const std::string long_run = R"({"duration": 0.3, "steps": 3})";
  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;    // standard output contains this
    std::string err;    // standard error contains this
    std::string lacks;  // and not this
  } cases[] = {
      {"log lines from the level asked for",
       with_server({"--log-level", "info", "call", "log", R"({"count": 2})"}, two_way), 0, "logged",
       "server info [two-way]: line 0\nserver info [two-way]: line 1\n", "orvane-mcp"},
      {"log lines below the level are not shown",
       with_server({"--log-level", "warning", "call", "log", R"({"count": 2})"}, two_way), 0,
       "logged", "", "line"},
      {"no log lines without --log-level", with_server({"call", "log", R"({"count": 2})"}, two_way),
       0, "logged", "", "line"},
      {"an unknown log level", with_server({"--log-level", "loud", "ping"}, two_way), 2, "",
       "orvane-mcp: log level must be one of debug, info, notice, warning, error, critical, alert, "
       "emergency: 'loud'\n",
       "server"},
      {"--elicit defaults accepts the form's defaults",
       with_server({"--elicit", "defaults", "call", "ask", form}, two_way), 0,
       R"({"action":"accept","content":{"color":"blue","n":4}})", "", "orvane-mcp"},
      {"--elicit defaults declines a required field without one",
       with_server({"--elicit", "defaults", "call", "trigger-elicitation-request"}, everything), 0,
       "User declined",
       "orvane-mcp: declined the server's question: required field 'name' has no default\n",
       "accept"},
      {"--elicit decline",
       with_server({"--elicit", "decline", "call", "trigger-elicitation-request"}, everything), 0,
       "User declined", "", "orvane-mcp"},
      {"without a terminal a question is declined",
       with_server({"call", "trigger-elicitation-request"}, everything), 0, "User declined",
       "orvane-mcp: declined the server's question: no terminal to ask on (see --elicit)\n", ""},
      {"--elicit takes defaults or decline", with_server({"--elicit", "yes", "ping"}, everything),
       2, "", "orvane-mcp: --elicit must be defaults or decline: 'yes'\n", ""},
      {"progress bar with --progress, erased before the result",
       with_server({"--progress", "call", "trigger-long-running-operation", long_run}, everything),
       0, "Long running operation completed. Duration: 0.3 seconds, Steps: 3.",
       "\r[####################] 100%  3/3", "\n"},
      {"no progress bar when standard error is no terminal",
       with_server({"call", "trigger-long-running-operation", long_run}, everything), 0,
       "Long running operation completed", "", "%"},
      {"--progress and --quiet contradict",
       with_server({"--progress", "-q", "call", "trigger-long-running-operation"}, everything), 2,
       "", "orvane-mcp: --progress and --quiet contradict\n", ""},
      {"ping", with_server({"ping"}, everything), 0, "pong ", "", "orvane-mcp"},
      {"ping as JSON", with_server({"--json", "ping"}, two_way), 0, "\"roundTripMs\": ", "",
       "orvane-mcp"},
      {"ping a server that never answers",
       {"--timeout", "300", "ping", "--", "/bin/sh", "-c", "exec sleep 30"},
       4,
       "",
       "orvane-mcp: MCP RPC deadline elapsed\n",
       "pong"},
      {"hostile progress, log and question text",
       {"--progress", "--log-level", "debug", "--elicit", "defaults", "call", "noisy", "--",
        kHostile},
       0,
       R"("action":"accept")",
       "server warning [lg" + kHostileShown + "]: data " + kHostileShown + "\n",
       "\x1b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.status, c.status) << "stdout: " << outcome.out << "\nstderr: " << outcome.err;
    EXPECT_NE(outcome.out.find(c.out), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
    if (!c.lacks.empty()) {
      EXPECT_EQ(outcome.err.find(c.lacks), std::string::npos) << outcome.err;
    }
    if (c.status >= 2) {
      EXPECT_EQ(outcome.out, "");
    }
    // The bar's own carriage returns are the only controls on either stream.
    expect_terminal_safe(outcome.out, "standard output");
    expect_terminal_safe(without_carriage_returns(outcome.err), "standard error");
    // A bar drawn is erased: standard error ends at the start of an empty line.
    if (outcome.err.find("\r[") != std::string::npos) {
      EXPECT_TRUE(outcome.err.ends_with("\r")) << outcome.err;
    }
  }
  const Outcome noisy = run({"--progress", "--elicit", "decline", "call", "noisy", "--", kHostile});
  EXPECT_NE(noisy.err.find("\r[##########----------]  50%  1/2  step \\x1b]0;owned"),
            std::string::npos)
      << noisy.err;
}

// A question asked on a terminal: each field in turn, wrong answers asked
// again, Enter for the defaults; end of input declines, and a call that
// fails while the question waits still ends the program.
TEST_F(CliTest, QuestionsAskedOnATerminal) {
  const std::vector<std::string> everything = orvane::test::everything_stdio_argv();
  const std::vector<std::string> v2_confirm{"call",
                                            "confirm",
                                            "what=x",
                                            "--",
                                            orvane::test::node_program(),
                                            orvane::test::node_servers_dir() + "/sdk_v2_server.mjs",
                                            "stdio",
                                            "serve"};
  const struct {
    const char* what;
    std::vector<std::string> options;
    int status;
    std::vector<std::string> answers;  // one per prompt; "\x04" ends the input
    std::vector<std::string> out;      // standard output contains these
    std::vector<std::string> shown;    // the terminal shows these
    std::string not_shown = "\x01";    // and never this
    // The command and server; server-everything's form without.
    std::vector<std::string> command = {};
  } cases[] = {
      {"answers, wrong ones asked again",
       {},
       0,
       // birthdate check email firstLine homepage integer legacyTitledEnum name number
       // titledMultipleSelectEnum titledSingleSelectEnum untitledMultipleSelectEnum
       // untitledSingleSelectEnum
       {"", "maybe", "y", "", "", "", "500", "7", "", "Ada", "", "fish-2, fish-3", "", "", "Joey"},
       {"- Name: Ada", "- Agreed to terms: true", "- Favorite Integer: 7", "\"fish-3\"", "\"Joey\"",
        "\"firstLine\": \"It was a dark and stormy night.\""},
       {"The server asks: Please provide inputs for the following fields:",
        "String (name), required\r\n  Your full, legal name\r\n", "  answer y or n",
        "  must be from 1 to 100", "[Monica] > "}},
      {"end of input declines", {}, 0, {"\x04"}, {"User declined"}, {"Declined: end of input."}},
      {"a question left unanswered does not hold up the end",
       {"--timeout", "1000"},
       4,
       {},
       {},
       {"orvane-mcp: MCP RPC deadline elapsed"},
       // No one ended the input: the timeout, told once, is the reason.
       "Declined"},
      // The same form whichever era asks: a server request in 2025-11-25, an input_required
      // result in 2026-07-28.
      {"a question of 2025-11-25",
       {"--protocol", "2025-11-25"},
       0,
       {"n"},
       {"ok=false"},
       {"The server asks: Go on with x?"},
       "\x01",
       v2_confirm},
      {"a question of 2026-07-28",
       {"--protocol", "2026-07-28"},
       0,
       {"maybe", "n"},
       {"ok=false state=asked:x"},
       {"The server asks: Go on with x?", "  answer y or n"},
       "\x01",
       v2_confirm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> words{kCli};
    words.insert(words.end(), c.options.begin(), c.options.end());
    if (c.command.empty()) {
      words.insert(words.end(), {"call", "trigger-elicitation-request", "--"});
      words.insert(words.end(), everything.begin(), everything.end());
    } else {
      words.insert(words.end(), c.command.begin(), c.command.end());
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string out_path = path("stdout").string();

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0) << "forkpty: " << std::strerror(errno);
    if (pid == 0) {
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(127);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Answers each prompt ("> ") as it appears, until the program closes the
    // terminal; bounded by 20 s.
    std::string shown;
    std::size_t answered = 0;
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < 20s) {
      pollfd watch{master, POLLIN, 0};
      if (::poll(&watch, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO once the program has ended
      shown.append(buffer, static_cast<std::size_t>(n));
      std::size_t prompts = 0;
      for (auto at = shown.find("> "); at != std::string::npos; at = shown.find("> ", at + 2)) {
        ++prompts;
      }
      while (answered < prompts && answered < c.answers.size()) {
        const std::string& answer = c.answers[answered++];
        const std::string line = answer == "\x04" ? answer : answer + "\n";
        ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      }
    }
    // The terminal closes as the program exits, a moment before it can be reaped.
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - started > 25s) {
        ::kill(pid, SIGKILL);
        ADD_FAILURE() << "orvane-mcp did not end within 25 s";
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << shown;
    EXPECT_EQ(answered, c.answers.size()) << shown;
    const std::string out = read_file(path("stdout"));
    for (const std::string& text : c.out) EXPECT_NE(out.find(text), std::string::npos) << out;
    for (const std::string& text : c.shown) {
      EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
    }
    EXPECT_EQ(shown.find(c.not_shown), std::string::npos) << shown;
  }
}

// The commands on resources, prompts and completions against server-everything:
// human output, --json, and the command lines they refuse.
TEST_F(CliTest, ResourcesPromptsAndCompletions) {
  const std::vector<std::string> everything = orvane::test::everything_stdio_argv();
  const auto on = [&everything](std::vector<std::string> args) {
    args.push_back("--");
    args.insert(args.end(), everything.begin(), everything.end());
    return args;
  };
  const std::string blob_file = path("blob").string();
  const Case cases[] = {
      {"resources", on({"resources"}), "", 0,
       "demo://resource/static/document/features.md      features.md      Static document file"},
      {"templates", on({"templates"}), "", 0,
       "demo://resource/dynamic/text/{resourceId}  Dynamic Text Resource"},
      {"read text", on({"read", "demo://resource/dynamic/text/7"}), "", 0,
       "Resource 7: This is a plaintext resource created at "},
      {"read binary without -o is refused", on({"read", "demo://resource/dynamic/blob/7"}), "", 2,
       "", "orvane-mcp: the resource holds binary contents ("},
      {"read binary to a file", on({"read", "demo://resource/dynamic/blob/7", "-o", blob_file}), "",
       0, "", "", true},
      {"read binary as JSON", on({"--json", "read", "demo://resource/dynamic/blob/7"}), "", 0,
       "\"blob\": \"UmVzb3VyY2UgNzog"},
      {"read an unknown resource", on({"read", "demo://nothing"}), "", 6, "",
       "orvane-mcp: MCP JSON-RPC error: "},
      {"prompts with their arguments", on({"prompts"}), "", 0,
       "args-prompt         <city> [state]               A prompt with two arguments"},
      {"prompt with arguments", on({"prompt", "args-prompt", R"({"city": "Oslo", "state": "N"})"}),
       "", 0, "user: What's weather in Oslo, N?\n", "", true},
      {"prompt with an embedded resource",
       on({"prompt", "resource-prompt", R"({"resourceType": "Text", "resourceId": "2"})"}), "", 0,
       "resource with id: 2. Please analyze the following resource:\n"
       "user: [resource demo://resource/dynamic/text/2, text/plain]\nResource 2: "},
      {"prompt as JSON", on({"--json", "prompt", "simple-prompt"}), "", 0, "\"role\": \"user\""},
      {"prompt arguments that are not all strings", on({"prompt", "args-prompt", R"({"city": 1})"}),
       "", 2, "", "orvane-mcp: prompt arguments must be a JSON object of strings\n"},
      {"complete a prompt argument",
       on({"complete", "prompt", "completable-prompt", "department", "S"}), "", 0,
       "Sales\nSupport\n", "", true},
      {"complete with the arguments chosen so far",
       on({"complete", "prompt", "completable-prompt", "name", "", R"({"department": "Sales"})"}),
       "", 0, "David\nEve\nFrank\n", "", true},
      {"complete a resource template variable",
       on({"complete", "resource", "demo://resource/dynamic/text/{resourceId}", "resourceId", "3"}),
       "", 0, "3\n", "", true},
      {"complete as JSON",
       on({"--json", "complete", "prompt", "completable-prompt", "department", "E"}), "", 0,
       "\"values\": [\n      \"Engineering\"\n    ]"},
      {"resources as JSON", on({"--json", "resources"}), "", 0, "\"mimeType\": \"text/markdown\""},
      {"complete of something else", on({"complete", "tool", "a", "b", "c"}), "", 2, "",
       "complete needs prompt or resource, not 'tool'"},
      {"complete with too few words", on({"complete", "prompt", "a", "b"}), "", 2, "",
       "complete needs prompt NAME ARGUMENT VALUE or resource URI-TEMPLATE VARIABLE VALUE"},
      {"read without a URI", on({"read"}), "", 2, "", "read needs a resource URI"},
      {"-o for another command", on({"-o", blob_file, "resources"}), "", 2, "",
       "--output applies to read only"},
  };
  for (const Case& c : cases) {
    check(c, run(c.args, c.input));
    if (std::string(c.what) == "read binary to a file") {
      EXPECT_TRUE(read_file(blob_file).starts_with("Resource 7: This is a base64 blob created at "))
          << read_file(blob_file);
    }
  }
}

}  // namespace
