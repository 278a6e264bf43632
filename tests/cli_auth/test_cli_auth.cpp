// orvane-mcp's login parts on their own: the token file, the configuration folder, the loopback
// redirect and the login's listener.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/auth_login.hpp"
#include "cli/loopback_redirect.hpp"
#include "cli/token_file.hpp"
#include "tests/cli_auth/cli_auth_files.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using namespace cli_auth_files;
using cli::LoopbackRedirect;
using cli::TokenFile;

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

// Members are initialised in the order they are declared: temp must exist before directory is
// built from it, and warnings comes before the store whose callback appends to it.
struct TokenFileTest : ::testing::Test {
  TempDir temp;
  // Neither of these two levels exists at the start, so the first save has to create both.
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
  // Wrong modes do not make the tokens unusable. The load returns them, tightens the file from
  // 0644 to 0600 and warns exactly once; the folder's mode is checked only after the following
  // save.
  ASSERT_TRUE(store.load(url));
  EXPECT_EQ(mode_of(store.path_for(url)), 0600u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("open to other users"), std::string::npos) << warnings[0];
  store.save(url, sample_tokens());
  EXPECT_EQ(mode_of(directory), 0700u);
}

TEST_F(TokenFileTest, IgnoresFilesItCannotTrustWithAWarningThatHoldsNoToken) {
  // make puts a bad entry where the store expects its file, and warning is a piece of the message
  // that must follow.
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> make;
    const char* warning;
  };
  // The oversized file and the link both carry this acceptable content, so only their size or kind
  // can be the reason for refusing them. The token text doubles as the marker searched for in the
  // warnings.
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
         // Trailing spaces leave the JSON valid, and the total exceeds the limit by exactly
         // valid.size() bytes.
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
  // No save has run yet in this test, and the cases write straight into the folder.
  fs::create_directories(directory);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = store.path_for(url);
    // The previous case may have left a file, a link or a folder. remove_all handles all three,
    // deletes a link without touching its target, and accepts that nothing is there on the first
    // pass.
    fs::remove_all(file);
    c.make(file);
    // Clearing after make and before load ensures that the count of one below belongs to this case
    // alone.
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
  // A file in the folder's place blocks the save even when the tests run as root, which removing
  // write permission would not.
  write_file(directory, "");
  EXPECT_NO_THROW(store.save(url, sample_tokens()));
  ASSERT_EQ(warnings.size(), 1u);
  // The tokens could not be stored, so the single warning must say that they last for this run
  // only, without showing the access token from sample_tokens.
  EXPECT_NE(warnings[0].find("for this run only"), std::string::npos) << warnings[0];
  EXPECT_EQ(warnings[0].find("access-1"), std::string::npos);
}

TEST(ConfigDirectory, FollowsTheBaseDirectoryRules) {
  // An unset variable is std::nullopt and a set but empty one is "". Only an absolute
  // XDG_CONFIG_HOME counts; unset, empty and relative values all fall back to .config under HOME,
  // and with neither variable there is an error.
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
    // The lookup is passed in as a function, so the cases need not change the environment of the
    // test process. It refers to the current case and is used only within this iteration.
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
  // Limits each receive to 10 seconds. A server that stays silent then ends the read loop with -1
  // instead of blocking the calling thread for good.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Stays empty if connecting fails, so the caller gets "" for that too. Otherwise it grows until
  // the peer closes the connection or a receive fails.
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  }
  ::close(fd);
  // Cuts at the first line end. Without one, find gives npos and substr returns everything
  // received, which is "" for an empty answer.
  return answer.substr(0, answer.find("\r\n"));
}

int port_of(const std::string& redirect_uri) {
  // The last colon is the one before the port, as an earlier one follows the scheme. stoi stops at
  // the first character that is no digit, so "4567/callback" gives 4567.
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

}  // namespace
}  // namespace orvane::test
