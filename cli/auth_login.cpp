#include "cli/auth_login.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "cli/loopback_redirect.hpp"
#include "cli/terminal_text.hpp"
#include "cli/token_file.hpp"
#include "mcp/auth/oauth_url.hpp"

extern char** environ;

namespace orvane::cli {

namespace {

using clock = std::chrono::steady_clock;

// How long a person has to log in when --timeout does not say.
constexpr std::chrono::milliseconds kDefaultLoginWait = std::chrono::minutes(5);

// A PEM key is a few hundred bytes and a workload's JWT a few thousand; the
// bound keeps a wrong file (a disk image, a device) from being read whole.
constexpr std::size_t kMaxSmallFileBytes = 64 * 1024;

void warn(const std::string& message) { std::cerr << "orvane-mcp: warning: " << message << '\n'; }

bool has_authorization_header(const Options& options) {
  for (const auto& [name, value] : options.headers) {
    if (name.size() == 13 && ::strncasecmp(name.c_str(), "authorization", 13) == 0) return true;
  }
  return false;
}

// A server the library may send tokens to: https, or http on a loopback host.
bool may_carry_tokens(const std::string& url) {
  try {
    mcp::detail::require_secure_url(mcp::detail::parse_oauth_url(url, "server URL"), "server URL");
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// A small file of the person's, read whole; `what` names it in errors, which
// never quote its content.
std::string read_small_file(const std::string& file, const char* what) {
  const auto refuse = [&file, what](const std::string& why) {
    throw std::invalid_argument(std::string("cannot read the ") + what + " file " +
                                quoted_value(file) + ": " + why);
  };
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) refuse(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) refuse(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) refuse("not a regular file");
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse(std::strerror(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxSmallFileBytes) {
      refuse("larger than " + std::to_string(kMaxSmallFileBytes) + " bytes");
    }
  }
  return text;
}

std::string read_private_key(const std::string& file) {
  std::string text = read_small_file(file, "private key");
  if (text.find("-----BEGIN ") == std::string::npos) {
    throw std::invalid_argument("cannot read the private key file " + quoted_value(file) +
                                ": not a PEM file");
  }
  return text;
}

// The workload's JWT as the platform keeps it: the file's text without the
// line break that usually ends it.
std::string read_assertion(const std::string& file) {
  std::string text = read_small_file(file, "assertion");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

std::vector<std::string> split_words(const std::string& text, char separator_or_space) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    const bool separator = separator_or_space == ' '
                               ? (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                               : c == separator_or_space;
    if (!separator) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string wait_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

// Starts one $BROWSER entry with `url`, as the convention has it: "%s" in a
// word stands for the address, else it comes last. No shell reads either.
// Its output goes to standard error, never into this program's results.
// Returns its pid, or -1 when it could not start.
pid_t start_browser(const std::string& command, const std::string& url) {
  std::vector<std::string> words = split_words(command, ' ');
  if (words.empty()) return -1;
  bool placed = false;
  for (std::string& word : words) {
    for (auto at = word.find("%s"); at != std::string::npos;
         at = word.find("%s", at + url.size())) {
      word.replace(at, 2, url);
      placed = true;
    }
  }
  if (!placed) words.push_back(url);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// The browser started for one login, watched while the person logs in so that
// a failed one leads them to the printed address.
class BrowserRun {
 public:
  BrowserRun(const std::string& variable, const std::string& url) {
    // $BROWSER may list several commands separated by colons; the first that starts is used.
    for (const std::string& command : split_words(variable, ':')) {
      pid_ = start_browser(command, url);
      if (pid_ > 0) return;
    }
  }
  bool started() const { return pid_ > 0; }

  // True once, when the browser has ended without success.
  bool failed_now() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

 private:
  pid_t pid_ = -1;
};

// Listens where the client was registered to be sent back when that port is
// free, else on one the kernel picks.
void open_listener(std::optional<LoopbackRedirect>& listener, const std::string& registered) {
  const std::string prefix = "http://127.0.0.1:";
  const std::string suffix = "/callback";
  if (registered.size() > prefix.size() + suffix.size() && registered.starts_with(prefix) &&
      registered.ends_with(suffix)) {
    const std::string digits =
        registered.substr(prefix.size(), registered.size() - prefix.size() - suffix.size());
    if (digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos) {
      const unsigned long port = std::stoul(digits);
      if (port > 0 && port <= 65535) {
        try {
          listener.emplace(static_cast<std::uint16_t>(port));
          return;
        } catch (const std::system_error&) {
          // Taken meanwhile: a new port, which a server that holds to the registered one refuses.
        }
      }
    }
  }
  listener.emplace();
}

// The authorize step of OAuthConfig: shows the page to the person and waits
// for the browser to come back.
std::string log_in(LoopbackRedirect& redirect, const std::string& browser,
                   const std::string& server, std::chrono::milliseconds wait,
                   const std::string& authorization_url) {
  // Handed to another program as an argument: never something it could read as an option.
  if (authorization_url.rfind("https://", 0) != 0 && authorization_url.rfind("http://", 0) != 0) {
    throw std::runtime_error("the authorization page of " + quoted_value(server) +
                             " is not an http(s) address");
  }
  // Only the redirect that carries the state sent out ends the wait.
  std::string state;
  try {
    for (auto& [name, value] : mcp::detail::parse_query(
             mcp::detail::parse_oauth_url(authorization_url, "authorization page").query)) {
      if (name == "state") state = std::move(value);
    }
  } catch (const std::invalid_argument&) {
  }
  if (state.empty()) {
    throw std::runtime_error("the authorization page of " + quoted_value(server) +
                             " carries no state");
  }
  redirect.discard_pending();
  const std::string shown_url = terminal_line(authorization_url);
  std::optional<BrowserRun> run;
  if (!browser.empty()) run.emplace(browser, authorization_url);
  if (run && run->started()) {
    std::cerr << "orvane-mcp: " << quoted_value(server)
              << " asks to log in: the browser opens its authorization page; if it does not, "
                 "open this address:\n  "
              << shown_url << '\n';
  } else {
    if (run) std::cerr << "orvane-mcp: the browser command in $BROWSER could not be started\n";
    std::cerr << "orvane-mcp: " << quoted_value(server)
              << " asks to log in: open this address in a browser:\n  " << shown_url << '\n';
  }
  std::cerr << "orvane-mcp: waiting up to " << wait_text(wait)
            << " for the browser to come back to " << redirect.redirect_uri() << '\n';
  std::cerr.flush();

  const auto deadline = clock::now() + wait;
  std::optional<std::string> received = redirect.wait_for_redirect(deadline, state, [&run] {
    if (run && run->failed_now()) {
      std::cerr << "orvane-mcp: the browser command ended with a failure; open the address "
                   "above to log in\n";
    }
  });
  if (!received) {
    throw std::runtime_error("the login to " + quoted_value(server) + " was not completed within " +
                             wait_text(wait) + " (--timeout sets the wait)");
  }
  std::cerr << "orvane-mcp: the browser came back; finishing the login\n";
  return *received;
}

}  // namespace

void configure_authorization(const Options& options, const EnvironmentLookup& environment,
                             mcp::MCPClientConfig& config) {
  if (options.url.empty()) return;
  const AuthOptions& auth = options.auth;
  // The person brought their own credentials.
  if (has_authorization_header(options)) {
    if (auth.any())
      warn(
          "the Authorization header is sent as given; the authorization options "
          "are not used");
    return;
  }
  // Plain http to another host cannot carry tokens; the library refuses such a server outright,
  // which only the options ask for.
  if (!auth.any() && !may_carry_tokens(options.url)) return;
  if ((!auth.client_secret.empty() || !auth.private_key_file.empty()) && auth.client_id.empty()) {
    throw std::invalid_argument("--client-secret and --private-key need --client-id");
  }
  if (!auth.assertion_file.empty() && auth.client_credentials) {
    throw std::invalid_argument(
        "--assertion-file and --client-credentials are two grants: give one");
  }

  mcp::OAuthConfig& oauth = config.oauth;
  oauth.enabled = true;
  oauth.grant = auth.client_credentials ? mcp::OAuthGrant::ClientCredentials
                                        : mcp::OAuthGrant::AuthorizationCode;
  if (!auth.assertion_file.empty()) {
    oauth.grant = mcp::OAuthGrant::JwtBearer;
    read_assertion(auth.assertion_file);  // an unreadable file is a usage error now, not later
    oauth.assertion = [file = auth.assertion_file] { return read_assertion(file); };
  }
  oauth.client_id = auth.client_id;
  oauth.client_secret = auth.client_secret;
  if (!auth.private_key_file.empty())
    oauth.private_key_pem = read_private_key(auth.private_key_file);
  for (const std::string& scope : auth.scopes) {
    for (std::string& word : split_words(scope, ' ')) oauth.scopes.push_back(std::move(word));
  }
  oauth.client_metadata_url = auth.client_metadata_url;
  oauth.dpop = auth.dpop;
  try {
    oauth.token_store = std::make_shared<TokenFile>(config_directory(environment));
  } catch (const UsageError& error) {
    warn(std::string(error.what()) + "; tokens last for this run only");
  }

  if (oauth.grant == mcp::OAuthGrant::AuthorizationCode) {
    // The listener exists only while a login is under way: the authorizer opens it before it
    // registers the client, the browser's return closes it.
    auto redirect = std::make_shared<std::optional<LoopbackRedirect>>();
    oauth.open_redirect = [redirect](const std::string& registered) {
      redirect->reset();
      open_listener(*redirect, registered);
      return (*redirect)->redirect_uri();
    };
    oauth.close_redirect = [redirect] { redirect->reset(); };
    const std::chrono::milliseconds wait = options.timeout.value_or(kDefaultLoginWait);
    oauth.authorize = [redirect, browser = environment("BROWSER").value_or(""),
                       server = options.url, wait](const std::string& authorization_url) {
      if (!*redirect) throw std::runtime_error("the login's redirect listener is not open");
      struct Close {
        std::optional<LoopbackRedirect>& listener;
        ~Close() { listener.reset(); }
      } close{*redirect};
      return log_in(**redirect, browser, server, wait, authorization_url);
    };
  }
}

int logout(const Options& options, const EnvironmentLookup& environment) {
  std::filesystem::path directory;
  try {
    directory = config_directory(environment);
  } catch (const UsageError& error) {
    std::cerr << "orvane-mcp: " << error.what() << '\n';
    return 2;
  }
  const TokenFile store(directory);
  const std::string server = quoted_value(options.url);
  try {
    if (store.remove(options.url)) {
      std::cout << "logged out of " << server << ": removed "
                << quoted_value(store.path_for(options.url).string()) << '\n';
    } else {
      std::cout << "no tokens were kept for " << server << '\n';
    }
  } catch (const std::system_error& error) {
    std::cerr << "orvane-mcp: could not remove "
              << quoted_value(store.path_for(options.url).string()) << ": "
              << std::strerror(error.code().value()) << '\n';
    return 3;
  }
  return 0;
}

}  // namespace orvane::cli
