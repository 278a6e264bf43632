// orvane-mcp logging in to servers that ask for it. First the token file and
// the loopback redirect on their own; then the program run as a child against
// the SDK's demo authorization server and oidc-provider, with a shell script
// around curl as the browser and a private configuration folder.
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

#include "cli/auth_login.hpp"
#include "cli/loopback_redirect.hpp"
#include "cli/token_file.hpp"
#include "mcp/auth/pkce.hpp"
#include "tests/support/node_servers.hpp"

extern char** environ;

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using cli::LoopbackRedirect;
using cli::TokenFile;

const std::string kCli = ORVANE_CLI;

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0600)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// A private folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/orvane-cli-auth-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---- The token file -----------------------------------------------------------------------------

mcp::OAuthTokens sample_tokens() {
  mcp::OAuthTokens tokens;
  tokens.access_token = "access-1";
  tokens.refresh_token = "refresh-1";
  tokens.scope = "mcp:tools";
  tokens.expires_at = 1'900'000'000;
  tokens.issuer = "http://127.0.0.1:9/";
  tokens.client_id = "client-1";
  tokens.client_secret = "secret-1";
  tokens.token_endpoint_auth_method = "client_secret_basic";
  tokens.redirect_uri = "http://127.0.0.1:9/callback";
  tokens.token_type = "DPoP";
  tokens.dpop_key_pem = "-----BEGIN PRIVATE KEY-----\nkey-1\n-----END PRIVATE KEY-----\n";
  return tokens;
}

struct TokenFileTest : ::testing::Test {
  TempDir temp;
  fs::path directory = temp.path() / "config" / "orvane-mcp";
  std::vector<std::string> warnings;
  TokenFile store{directory, [this](const std::string& message) { warnings.push_back(message); }};
  const std::string url = "http://127.0.0.1:8080/mcp";
};

TEST_F(TokenFileTest, KeepsTokensPrivatelyAndReadsThemBack) {
  EXPECT_FALSE(store.load(url));
  store.save(url, sample_tokens());
  const fs::path file = store.path_for(url);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(directory), 0700u);
  // Nothing but the file itself: the temporary one was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1);

  const auto loaded = store.load(url);
  ASSERT_TRUE(loaded);
  const mcp::OAuthTokens expected = sample_tokens();
  EXPECT_EQ(loaded->access_token, expected.access_token);
  EXPECT_EQ(loaded->refresh_token, expected.refresh_token);
  EXPECT_EQ(loaded->scope, expected.scope);
  EXPECT_EQ(loaded->expires_at, expected.expires_at);
  EXPECT_EQ(loaded->issuer, expected.issuer);
  EXPECT_EQ(loaded->client_id, expected.client_id);
  EXPECT_EQ(loaded->client_secret, expected.client_secret);
  EXPECT_EQ(loaded->token_endpoint_auth_method, expected.token_endpoint_auth_method);
  EXPECT_EQ(loaded->redirect_uri, expected.redirect_uri);
  EXPECT_EQ(loaded->token_type, expected.token_type);
  EXPECT_EQ(loaded->dpop_key_pem, expected.dpop_key_pem);

  // Another spelling of the same server finds the same file; another server does not.
  EXPECT_EQ(store.path_for("HTTP://127.0.0.1:8080/mcp#x"), file);
  EXPECT_EQ(store.path_for("http://localhost/"), store.path_for("http://localhost:80"));
  EXPECT_NE(store.path_for("http://127.0.0.1:8081/mcp"), file);
  EXPECT_FALSE(store.load("http://127.0.0.1:8081/mcp"));

  // A second save replaces the file as a whole: a new inode, never a file written in place.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  mcp::OAuthTokens next = sample_tokens();
  next.access_token = "access-2";
  store.save(url, next);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(store.load(url)->access_token, "access-2");
  EXPECT_TRUE(warnings.empty()) << warnings.front();

  store.forget(url);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(store.remove(url));
  store.forget(url);  // nothing left: no warning either
  EXPECT_TRUE(warnings.empty());
}

TEST_F(TokenFileTest, MakesAFileOpenToOthersPrivateAndAWideFolderNarrow) {
  store.save(url, sample_tokens());
  fs::permissions(store.path_for(url), fs::perms(0644));
  fs::permissions(directory, fs::perms(0755));
  ASSERT_TRUE(store.load(url));
  EXPECT_EQ(mode_of(store.path_for(url)), 0600u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("open to other users"), std::string::npos) << warnings[0];
  store.save(url, sample_tokens());
  EXPECT_EQ(mode_of(directory), 0700u);
}

TEST_F(TokenFileTest, IgnoresFilesItCannotTrustWithAWarningThatHoldsNoToken) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> make;
    const char* warning;
  };
  const std::string valid =
      R"({"server":"http://127.0.0.1:8080/mcp","access_token":"access-secret"})";
  const std::vector<Case> cases{
      {"not JSON", [](const fs::path& f) { write_file(f, "{\"access_token\": \"access-secret"); },
       "not a token file"},
      {"wrong types",
       [](const fs::path& f) {
         write_file(f, R"({"server":"http://127.0.0.1:8080/mcp","access_token":7})");
       },
       "not a token file"},
      {"no access token",
       [](const fs::path& f) { write_file(f, R"({"server":"http://127.0.0.1:8080/mcp"})"); },
       "not a token file"},
      {"another server's",
       [](const fs::path& f) {
         write_file(f, R"({"server":"http://127.0.0.1:1/mcp","access_token":"access-secret"})");
       },
       "another server"},
      {"too large",
       [&valid](const fs::path& f) {
         write_file(f, valid + std::string(cli::max_token_file_bytes, ' '));
       },
       "larger than"},
      {"a symbolic link",
       [this, &valid](const fs::path& f) {
         write_file(temp.path() / "elsewhere", valid);
         fs::create_symlink(temp.path() / "elsewhere", f);
       },
       "ignored"},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }, "not a regular file"},
  };
  fs::create_directories(directory);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = store.path_for(url);
    fs::remove_all(file);
    c.make(file);
    warnings.clear();
    EXPECT_FALSE(store.load(url));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].find("access-secret"), std::string::npos) << warnings[0];
  }
  // A file that could not be used is replaced by the next save.
  fs::remove_all(store.path_for(url));
  write_file(store.path_for(url), "garbage");
  store.save(url, sample_tokens());
  EXPECT_TRUE(store.load(url));
}

TEST_F(TokenFileTest, ASaveThatFailsWarnsAndThrowsNothing) {
  // The folder's place is taken by a file: nothing can be written there.
  fs::create_directories(directory.parent_path());
  write_file(directory, "");
  EXPECT_NO_THROW(store.save(url, sample_tokens()));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("for this run only"), std::string::npos) << warnings[0];
  EXPECT_EQ(warnings[0].find("access-1"), std::string::npos);
}

TEST(ConfigDirectory, FollowsTheBaseDirectoryRules) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> expected;  // nothing: no place
  };
  const std::vector<Case> cases{
      {"/x/config", "/home/u", "/x/config/orvane-mcp"},
      {std::nullopt, "/home/u", "/home/u/.config/orvane-mcp"},
      {"", "/home/u", "/home/u/.config/orvane-mcp"},
      {"relative/config", "/home/u", "/home/u/.config/orvane-mcp"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const cli::EnvironmentLookup environment =
        [&c](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "XDG_CONFIG_HOME") return c.xdg;
      if (std::string_view(name) == "HOME") return c.home;
      return std::nullopt;
    };
    if (c.expected) {
      EXPECT_EQ(cli::config_directory(environment), fs::path(*c.expected));
    } else {
      EXPECT_THROW(cli::config_directory(environment), cli::UsageError);
    }
  }
}

// ---- The loopback redirect ----------------------------------------------------------------------

// Sends `request` to 127.0.0.1:port and returns the answer's status line;
// "" when the connection ended without one.
std::string send_request(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

int port_of(const std::string& redirect_uri) {
  const auto colon = redirect_uri.rfind(':');
  return std::stoi(redirect_uri.substr(colon + 1));
}

TEST(LoopbackRedirectTest, AnswersOtherRequestsAndReturnsTheRedirect) {
  LoopbackRedirect redirect;
  ASSERT_EQ(redirect.redirect_uri().rfind("http://127.0.0.1:", 0), 0u);
  ASSERT_EQ(redirect.redirect_uri().substr(redirect.redirect_uri().size() - 9), "/callback");
  const int port = port_of(redirect.redirect_uri());

  // A request from an earlier login, still queued, is no answer to the next one.
  int stale = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::connect(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string old_request = "GET /callback?code=old&state=old HTTP/1.1\r\n\r\n";
  ::send(stale, old_request.data(), old_request.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(50ms);
  redirect.discard_pending();
  ::close(stale);

  struct Case {
    std::string request;
    const char* status;
  };
  const std::vector<Case> others{
      {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /callback HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /callback?code=c HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /callback?" + std::string(LoopbackRedirect::max_request_bytes, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // Any local process can send a redirect: only the login's state ends the wait.
      {"GET /callback?code=forged&state=forged HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /callback?code=forged HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /callback?code=forged&state=xyz&state=forged HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"GET /callback?code=forged&state=xy%ZZ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  std::vector<std::string> statuses(others.size());
  std::string final_status;
  std::thread browser([&] {
    // One connection that never speaks must not hold up the others.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    for (std::size_t i = 0; i < others.size(); ++i)
      statuses[i] = send_request(port, others[i].request);
    final_status = send_request(port, "GET /callback?code=abc&state=xyz HTTP/1.1\r\n\r\n");
    ::close(silent);
  });
  const auto received = redirect.wait_for_redirect(std::chrono::steady_clock::now() + 20s, "xyz");
  browser.join();
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, redirect.redirect_uri() + "?code=abc&state=xyz");
  EXPECT_EQ(final_status, "HTTP/1.1 200 OK");
  for (std::size_t i = 0; i < others.size(); ++i)
    EXPECT_EQ(statuses[i], others[i].status) << others[i].request.substr(0, 40);
}

TEST(LoopbackRedirectTest, GivesUpAtTheDeadline) {
  LoopbackRedirect redirect;
  int ticks = 0;
  const auto received = redirect.wait_for_redirect(std::chrono::steady_clock::now() + 1200ms, "s",
                                                   [&ticks] { ++ticks; });
  EXPECT_FALSE(received);
  EXPECT_GE(ticks, 1);
}

// The loopback sockets this process listens on.
int listening_sockets() {
  std::vector<std::string> inodes;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:["))
      inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::istringstream table(read_file("/proc/self/net/tcp"));
  std::string line;
  std::getline(table, line);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "0A" && std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) ++count;
  }
  return count;
}

// The login's listener exists from the moment the authorizer opens it until
// the browser has come back, and at no other time.
TEST(LoginListener, ListensOnlyWhileALoginIsUnderWay) {
  TempDir temp;
  write_file(temp.path() / "browser.sh",
             "#!/bin/sh\nexec curl -sS --max-time 10 -o /dev/null \"$1\"\n", fs::perms(0700));
  cli::Options options;
  options.url = "https://127.0.0.1:9/mcp";
  options.timeout = 10s;
  const cli::EnvironmentLookup environment =
      [&temp](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "XDG_CONFIG_HOME") return (temp.path() / "config").string();
    if (std::string_view(name) == "BROWSER") return (temp.path() / "browser.sh").string();
    return std::nullopt;
  };
  const int before = listening_sockets();
  mcp::MCPClientConfig config;
  cli::configure_authorization(options, environment, config);
  EXPECT_EQ(listening_sockets(), before);
  EXPECT_FALSE(config.oauth.dpop);
  ASSERT_TRUE(config.oauth.open_redirect && config.oauth.close_redirect);

  const std::string uri = config.oauth.open_redirect("");
  EXPECT_EQ(uri.rfind("http://127.0.0.1:", 0), 0u) << uri;
  EXPECT_EQ(listening_sockets(), before + 1);
  config.oauth.close_redirect();
  EXPECT_EQ(listening_sockets(), before);

  // The next login listens where the client was registered, and the browser's return ends it.
  EXPECT_EQ(config.oauth.open_redirect(uri), uri);
  const std::string redirect = uri + "?code=c&state=s";
  EXPECT_EQ(config.oauth.authorize(redirect), redirect);
  EXPECT_EQ(listening_sockets(), before);
  EXPECT_EQ(send_request(port_of(uri), "GET / HTTP/1.1\r\n\r\n"), "");
  config.oauth.close_redirect();
}

// ---- The program against real authorization servers
// ----------------------------------------------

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
