// orvane-mcp logging in to servers that ask for it: the program run as a child against the SDK's
// demo authorization server and oidc-provider (tests/servers/node, scripts/setup.sh), with a
// shell script around curl as the browser and a private configuration folder.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mcp/auth/pkce.hpp"
#include "tests/cli_auth/cli_auth_files.hpp"
#include "tests/support/node_servers.hpp"

extern char** environ;

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using namespace cli_auth_files;

const std::string kCli = ORVANE_CLI;

struct Outcome {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

nlohmann::json get_json(const std::string& url) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl.get()) != CURLE_OK) return nullptr;
  return nlohmann::json::parse(body, nullptr, false);
}

std::string origin_of(const std::string& url) { return url.substr(0, url.find('/', 8)); }

class SdkAuthServer : public ListeningServer {
 public:
  SdkAuthServer()
      : ListeningServer({node_program(), node_servers_dir() + "/auth_sdk_server.mjs"}) {}
};

class OidcAuthServer : public ListeningServer {
 public:
  explicit OidcAuthServer(const std::vector<std::string>& options = {},
                          const std::vector<std::string>& environment = {})
      : ListeningServer(command(options), environment) {}

 private:
  static std::vector<std::string> command(const std::vector<std::string>& options) {
    std::vector<std::string> argv{node_program(), node_servers_dir() + "/auth_oidc_server.mjs"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }
};

// How the program's browser behaves.
enum class Browser {
  None,        // BROWSER unset
  Approves,    // follows the pages to the redirect, as a person who allows
  Fails,       // exits with status 1 at once
  ForgeState,  // first sends the redirect with another state, as another local process might
};

class CliAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    require_node_modules();
    write_script("approve.sh",
                 "exec curl -sS -L -b '' --max-redirs 10 --max-time 20 -o /dev/null \"$1\"\n");
    write_script("fail.sh", "exit 1\n");
    // Each visit's status goes to a file of its own, for the test to read.
    write_script(
        "forge.sh",
        "location=$(curl -sS --max-time 20 -o /dev/null -w '%{redirect_url}' \"$1\")\n"
        "curl -sS --max-time 20 -o /dev/null -w '%{http_code}' \"$(printf '%s' "
        "\"$location\" | sed 's/state=[^&]*/state=forged/')\" > '" +
            (temp_.path() / "forged-status").string() +
            "'\n"
            "exec curl -sS --max-time 20 -o /dev/null -w '%{http_code}' \"$location\" > '" +
            (temp_.path() / "real-status").string() + "'\n");
  }

  fs::path config_dir() const { return temp_.path() / "config" / "orvane-mcp"; }
  const fs::path& work_dir() const { return temp_.path(); }

  int browser_runs() const {
    const std::string runs = read_file(temp_.path() / "browser-runs");
    return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
  }

  // The token files kept so far.
  std::vector<fs::path> token_files() const {
    std::vector<fs::path> files;
    if (!fs::exists(config_dir())) return files;
    for (const auto& entry : fs::directory_iterator(config_dir())) files.push_back(entry.path());
    return files;
  }

  // Runs the program with no terminal: standard input from /dev/null, the
  // outputs into files. A run still going after 60 s is killed and fails.
  Outcome run(std::vector<std::string> args, Browser browser) {
    std::vector<std::string> words{kCli};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> environment{"XDG_CONFIG_HOME=" + (temp_.path() / "config").string()};
    if (browser == Browser::Approves) environment.push_back("BROWSER=" + script("approve.sh"));
    if (browser == Browser::Fails) environment.push_back("BROWSER=" + script("fail.sh"));
    if (browser == Browser::ForgeState) environment.push_back("BROWSER=" + script("forge.sh"));
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::string_view name = text.substr(0, text.find('='));
      if (name == "BROWSER" || name == "XDG_CONFIG_HOME" || name.ends_with("_proxy") ||
          name.ends_with("_PROXY")) {
        continue;
      }
      environment.emplace_back(text);
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const fs::path out = temp_.path() / "stdout";
    const fs::path err = temp_.path() / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, kCli.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome result;
    if (spawned != 0) {
      ADD_FAILURE() << "posix_spawn: " << spawned;
      return result;
    }
    const auto started = std::chrono::steady_clock::now();
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - started > 60s) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wait_status, 0);
        ADD_FAILURE() << "orvane-mcp did not end within 60 s";
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
    result.out = read_file(out);
    result.err = read_file(err);
    everything_shown_ += result.out + result.err;
    return result;
  }

  // Every secret of every token file kept so far, none of which any run may have shown.
  void expect_no_secret_shown() {
    for (const fs::path& file : token_files()) {
      const auto tokens = nlohmann::json::parse(read_file(file));
      for (const char* key : {"access_token", "refresh_token", "client_secret", "dpop_key"}) {
        const std::string value = tokens.value(key, "");
        if (value.empty()) continue;
        EXPECT_EQ(everything_shown_.find(value), std::string::npos) << key << " was shown";
      }
    }
  }

 private:
  std::string script(const char* name) const { return (temp_.path() / name).string(); }

  void write_script(const char* name, const std::string& body) {
    write_file(temp_.path() / name,
               "#!/bin/sh\necho run >> '" + (temp_.path() / "browser-runs").string() + "'\n" + body,
               fs::perms(0700));
  }

  TempDir temp_;
  std::string everything_shown_;
};

std::string describe(const Outcome& outcome) {
  return "status " + std::to_string(outcome.status) + "\nstdout:\n" + outcome.out + "\nstderr:\n" +
         outcome.err;
}

// One person's story with one server, step by step: each step's command, its
// browser, and what must follow.
TEST_F(CliAuthTest, LogsInKeepsTheTokensAndForgetsThemOnLogout) {
  SdkAuthServer server;
  const std::string url = server.url();
  struct Step {
    const char* name;
    std::vector<std::string> command;
    Browser browser;
    const char* out;     // in standard output
    int browser_runs;    // so far
    int authorizations;  // at the server so far
    bool kept;           // a token file exists afterwards
  };
  const std::vector<Step> steps{
      {"logs in through the browser", {"tools"}, Browser::Approves, "whoami", 1, 1, true},
      {"uses the kept tokens without a browser",
       {"call", "whoami"},
       Browser::Fails,
       "",
       1,
       1,
       true},
      {"logout forgets them", {"logout"}, Browser::Fails, "logged out of", 1, 1, false},
      {"logout with nothing kept", {"logout"}, Browser::Fails, "no tokens were kept", 1, 1, false},
      {"logs in again after logout", {"tools"}, Browser::Approves, "whoami", 2, 2, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<std::string> args{"--timeout", "20000", url};
    args.insert(args.end(), step.command.begin(), step.command.end());
    const Outcome outcome = run(args, step.browser);
    ASSERT_EQ(outcome.status, 0) << describe(outcome) << server.stderr_text();
    EXPECT_NE(outcome.out.find(step.out), std::string::npos) << describe(outcome);
    EXPECT_EQ(browser_runs(), step.browser_runs) << describe(outcome);
    const auto stats = get_json(origin_of(url) + "/stats");
    EXPECT_EQ(stats["authorizations"], step.authorizations);
    const auto files = token_files();
    ASSERT_EQ(files.size(), step.kept ? 1u : 0u);
    if (step.kept) {
      EXPECT_EQ(mode_of(files[0]), 0600u);
      EXPECT_EQ(mode_of(config_dir()), 0700u);
    }
    if (step.browser == Browser::Approves) {
      EXPECT_NE(outcome.err.find("asks to log in"), std::string::npos) << describe(outcome);
    }
    expect_no_secret_shown();
  }
  // The second login reused nothing of the first: a new client, a new grant.
  EXPECT_EQ(get_json(origin_of(url) + "/stats")["codeTokens"], 2);
}

TEST_F(CliAuthTest, MachineClientAuthenticatesWithItsSecret) {
  OidcAuthServer server;
  const std::string url = server.url();
  const std::vector<std::string> args{
      "--client-credentials", "--client-id", "machine-basic", "--client-secret",
      "machine-secret",       url,           "info"};
  std::string first_token;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first run" : "with the kept token");
    const Outcome outcome = run(args, Browser::Fails);
    ASSERT_EQ(outcome.status, 0) << describe(outcome) << server.stderr_text();
    EXPECT_NE(outcome.out.find("auth-oidc-test"), std::string::npos) << describe(outcome);
    EXPECT_EQ(get_json(origin_of(url) + "/stats")["lastClient"], "machine-basic");
    const auto files = token_files();
    ASSERT_EQ(files.size(), 1u);
    const std::string token = nlohmann::json::parse(read_file(files[0])).value("access_token", "");
    if (round == 0) first_token = token;
    // The second run sent the token it kept rather than asking for another.
    EXPECT_EQ(token, first_token);
  }
  EXPECT_EQ(browser_runs(), 0);
  // The secret given on the command line is kept with the tokens, for refreshing.
  expect_no_secret_shown();
}

TEST_F(CliAuthTest, LogsInAtAnIndependentServerThatRegistersTheProgram) {
  OidcAuthServer server;
  const Outcome outcome = run({"--timeout", "20000", server.url(), "info"}, Browser::Approves);
  ASSERT_EQ(outcome.status, 0) << describe(outcome) << server.stderr_text();
  EXPECT_NE(outcome.out.find("auth-oidc-test"), std::string::npos) << describe(outcome);
  EXPECT_EQ(browser_runs(), 1);
  EXPECT_EQ(token_files().size(), 1u);
  expect_no_secret_shown();
}

// --dpop: the tokens are bound to a key of the program's, kept with them in
// the private token file, and a later run proves it holds that key.
TEST_F(CliAuthTest, DpopBindsTheTokensToAKeptKey) {
  OidcAuthServer server({"--dpop-nonce"});
  const std::string url = server.url();
  for (const Browser browser : {Browser::Approves, Browser::Fails}) {
    SCOPED_TRACE(browser == Browser::Approves ? "logs in" : "with the kept tokens");
    const Outcome outcome = run({"--dpop", "--timeout", "20000", url, "info"}, browser);
    ASSERT_EQ(outcome.status, 0) << describe(outcome) << server.stderr_text();
    EXPECT_NE(outcome.out.find("auth-oidc-test"), std::string::npos) << describe(outcome);
  }
  EXPECT_EQ(browser_runs(), 1);
  const auto files = token_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(mode_of(files[0]), 0600u);
  const auto kept = nlohmann::json::parse(read_file(files[0]));
  EXPECT_EQ(kept.value("token_type", ""), "DPoP");
  EXPECT_NE(kept.value("dpop_key", "").find("PRIVATE KEY"), std::string::npos);
  const auto stats = get_json(origin_of(url) + "/stats");
  // Two runs, each an initialize and its notification at least, every one with its proof.
  EXPECT_GE(stats["authorizedRequests"], 4);
  EXPECT_GE(stats["dpopRequests"], stats["authorizedRequests"]);
  expect_no_secret_shown();
}

// --assertion-file: a workload logs in with the JWT its platform keeps in a
// file, read afresh for every grant; no browser, no registration.
TEST_F(CliAuthTest, AWorkloadAuthorizesWithTheJwtInItsFile) {
  const std::string key = mcp::detail::make_p256_key_pem();
  // The server derives the public key from the private one it is given.
  OidcAuthServer server({}, {"AUTH_PUBLIC_KEY_PEM=" + key});
  const std::string url = server.url();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const fs::path jwt = work_dir() / "workload.jwt";
  write_file(jwt, mcp::detail::es256_client_assertion(key, "", "spiffe://test/workload",
                                                      origin_of(url) + "/oidc", now) +
                      "\n");
  const Outcome outcome = run(
      {"--client-id", "workload", "--assertion-file", jwt.string(), url, "info"}, Browser::Fails);
  ASSERT_EQ(outcome.status, 0) << describe(outcome) << server.stderr_text();
  EXPECT_NE(outcome.out.find("auth-oidc-test"), std::string::npos) << describe(outcome);
  const auto stats = get_json(origin_of(url) + "/stats");
  EXPECT_EQ(stats["workloadGrants"], 1);
  EXPECT_EQ(stats["lastClient"], "workload");
  EXPECT_EQ(browser_runs(), 0);
  expect_no_secret_shown();

  // A file that holds no JWT fails the run; one that cannot be read, the command line.
  write_file(jwt, "not a token\n");
  fs::remove_all(config_dir());
  const Outcome garbage = run({"--assertion-file", jwt.string(), url, "info"}, Browser::Fails);
  EXPECT_EQ(garbage.status, 5) << describe(garbage);  // authorization refused
  EXPECT_NE(garbage.err.find("JWT bearer assertion is not a compact JWT"), std::string::npos)
      << describe(garbage);
  EXPECT_EQ(garbage.err.find("not a token"), std::string::npos) << describe(garbage);
  const Outcome missing =
      run({"--assertion-file", (work_dir() / "missing").string(), url, "info"}, Browser::Fails);
  EXPECT_EQ(missing.status, 2) << describe(missing);
  EXPECT_NE(missing.err.find("cannot read the assertion file"), std::string::npos)
      << describe(missing);
}

TEST_F(CliAuthTest, FailsClearlyWhenNoLoginCompletes) {
  SdkAuthServer server;
  const std::string url = server.url();
  struct Case {
    const char* name;
    Browser browser;
    std::vector<std::string> options;
    std::vector<std::string> err;  // each in standard error
    int browser_runs;              // so far
    int status = 3;
  };
  const std::vector<Case> cases{
      {"no browser and no terminal: the address is printed, the wait ends",
       Browser::None,
       {},
       {"open this address in a browser:\n  " + origin_of(url) + "/authorize?",
        "was not completed within 1500 ms (--timeout sets the wait)"},
       0},
      // The person's own credentials: the server's refusal (the demo's verifier answers an
      // unknown token with 500) is the answer, no login.
      {"an Authorization header given",
       Browser::Fails,
       {"-H", "Authorization: Bearer not-a-token"},
       {"MCP error (HTTP "},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--timeout", "1500", url, "tools"};
    args.insert(args.begin(), c.options.begin(), c.options.end());
    const Outcome outcome = run(args, c.browser);
    EXPECT_EQ(outcome.status, c.status) << describe(outcome);
    EXPECT_TRUE(outcome.out.empty()) << describe(outcome);
    for (const std::string& text : c.err)
      EXPECT_NE(outcome.err.find(text), std::string::npos) << describe(outcome);
    EXPECT_EQ(browser_runs(), c.browser_runs);
    EXPECT_TRUE(token_files().empty());
  }
}

// A local process that sends a redirect with another state first neither ends
// the login nor is shown the success page; the browser's real one completes it.
TEST_F(CliAuthTest, AForgedRedirectIsPassedOverForTheRealOne) {
  SdkAuthServer server;
  const Outcome outcome = run({"--timeout", "20000", server.url(), "tools"}, Browser::ForgeState);
  ASSERT_EQ(outcome.status, 0) << describe(outcome) << server.stderr_text();
  EXPECT_NE(outcome.out.find("whoami"), std::string::npos) << describe(outcome);
  EXPECT_EQ(read_file(work_dir() / "forged-status"), "400");
  EXPECT_EQ(read_file(work_dir() / "real-status"), "200");
  EXPECT_EQ(token_files().size(), 1u);
  expect_no_secret_shown();
}

TEST_F(CliAuthTest, RefusesAuthorizationOptionsThatCannotWork) {
  TempDir keys;
  write_file(keys.path() / "not-pem", "PRIVATE-MATERIAL-NOT-TO-BE-SHOWN");
  const std::string url = "http://127.0.0.1:9/mcp";
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const std::vector<Case> cases{
      {{"--client-id", "c", "--private-key", (keys.path() / "missing").string(), url, "tools"},
       "cannot read the private key file"},
      {{"--client-id", "c", "--private-key", (keys.path() / "not-pem").string(), url, "tools"},
       "not a PEM file"},
      {{"--client-secret", "s", url, "tools"}, "need --client-id"},
      {{"--client-metadata-url", "http://example.com/client", url, "tools"},
       "client metadata URL must be https"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(c.args, Browser::Fails);
    EXPECT_EQ(outcome.status, 2) << describe(outcome);
    EXPECT_NE(outcome.err.find(c.err), std::string::npos) << describe(outcome);
    EXPECT_EQ(outcome.err.find("PRIVATE-MATERIAL"), std::string::npos) << describe(outcome);
  }
  EXPECT_EQ(browser_runs(), 0);
}

}  // namespace
}  // namespace orvane::test
