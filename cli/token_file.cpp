#include "cli/token_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "cli/terminal_text.hpp"
#include "interfaces/json.hpp"
#include "mcp/auth/oauth_url.hpp"
#include "mcp/auth/pkce.hpp"

namespace orvane::cli {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFilePrefix = "tokens-";
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirectoryMode = 0700;

// One server, one file, however its URL was spelled.
std::string canonical_url(const std::string& url) {
  try {
    return mcp::detail::parse_oauth_url(url, "server URL").canonical();
  } catch (const std::invalid_argument&) {
    return url;
  }
}

std::string error_text(int error) { return std::strerror(error); }

// Closes a descriptor when it leaves scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

json to_json(const std::string& server, const mcp::OAuthTokens& tokens) {
  return json{{"server", server},
              {"access_token", tokens.access_token},
              {"token_type", tokens.token_type},
              {"refresh_token", tokens.refresh_token},
              {"scope", tokens.scope},
              {"expires_at", tokens.expires_at},
              {"issuer", tokens.issuer},
              {"client_id", tokens.client_id},
              {"client_secret", tokens.client_secret},
              {"token_endpoint_auth_method", tokens.token_endpoint_auth_method},
              {"redirect_uri", tokens.redirect_uri},
              {"dpop_key", tokens.dpop_key_pem}};
}

// Nothing when a member has the wrong type or the access token is missing.
std::optional<mcp::OAuthTokens> from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  mcp::OAuthTokens tokens;
  const auto text = [&value](const char* key, std::string& out) {
    const auto it = value.find(key);
    if (it == value.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  const auto expires = value.find("expires_at");
  if (expires != value.end()) {
    if (!expires->is_number_integer()) return std::nullopt;
    tokens.expires_at = expires->get<std::int64_t>();
  }
  if (!text("access_token", tokens.access_token) || !text("token_type", tokens.token_type) ||
      !text("refresh_token", tokens.refresh_token) || !text("scope", tokens.scope) ||
      !text("issuer", tokens.issuer) || !text("client_id", tokens.client_id) ||
      !text("client_secret", tokens.client_secret) ||
      !text("token_endpoint_auth_method", tokens.token_endpoint_auth_method) ||
      !text("redirect_uri", tokens.redirect_uri) || !text("dpop_key", tokens.dpop_key_pem) ||
      tokens.access_token.empty()) {
    return std::nullopt;
  }
  return tokens;
}

bool write_all(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// The directory, private to the user; its parents as the umask makes them.
void make_private_directory(const fs::path& directory) {
  std::error_code error;
  fs::create_directories(directory.parent_path(), error);
  if (::mkdir(directory.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category());
  }
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0)
    throw std::system_error(errno, std::generic_category());
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    throw std::system_error(ENOTDIR, std::generic_category());
  }
  if ((info.st_mode & 077) != 0 && ::chmod(directory.c_str(), kDirectoryMode) != 0) {
    throw std::system_error(errno, std::generic_category());
  }
}

}  // namespace

fs::path config_directory(const EnvironmentLookup& environment) {
  // The base directory specification ignores a relative XDG_CONFIG_HOME.
  if (const auto xdg = environment("XDG_CONFIG_HOME");
      xdg && !xdg->empty() && xdg->front() == '/') {
    return fs::path(*xdg) / "orvane-mcp";
  }
  if (const auto home = environment("HOME"); home && !home->empty()) {
    return fs::path(*home) / ".config" / "orvane-mcp";
  }
  throw UsageError("no place to keep tokens: neither XDG_CONFIG_HOME nor HOME is set");
}

TokenFile::TokenFile(fs::path directory, Warn warn)
    : directory_(std::move(directory)), warn_(std::move(warn)) {}

void TokenFile::warn(const std::string& message) const {
  if (warn_) {
    warn_(message);
  } else {
    std::cerr << "orvane-mcp: warning: " << terminal_text(message) << '\n';
  }
}

fs::path TokenFile::path_for(const std::string& server_url) const {
  // base64url of SHA-256: a fixed-length name that any character of a URL can go through.
  return directory_ /
         (kFilePrefix + mcp::detail::pkce_challenge(canonical_url(server_url)) + ".json");
}

std::optional<mcp::OAuthTokens> TokenFile::load(const std::string& server_url) {
  const fs::path path = path_for(server_url);
  const std::string shown = quoted_value(path.string());
  Descriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) {
    if (errno != ENOENT) warn("ignored the token file " + shown + ": " + error_text(errno));
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) {
    warn("ignored the token file " + shown + ": " + error_text(errno));
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    warn("ignored the token file " + shown + ": not a regular file of this user");
    return std::nullopt;
  }
  if (static_cast<std::uintmax_t>(info.st_size) > max_token_file_bytes) {
    warn("ignored the token file " + shown + ": larger than " +
         std::to_string(max_token_file_bytes) + " bytes");
    return std::nullopt;
  }
  if ((info.st_mode & 077) != 0) {
    // Others may have read it already; at least they read no more.
    if (::fchmod(file.fd, kFileMode) == 0) {
      warn("the token file " + shown + " was open to other users; it is private now (mode 0600)");
    } else {
      warn("ignored the token file " + shown + ": it is open to other users");
      return std::nullopt;
    }
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      warn("ignored the token file " + shown + ": " + error_text(errno));
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // It may have grown since fstat.
    if (text.size() > max_token_file_bytes) {
      warn("ignored the token file " + shown + ": larger than " +
           std::to_string(max_token_file_bytes) + " bytes");
      return std::nullopt;
    }
  }
  const json value = json::parse(text, nullptr, false);
  std::optional<mcp::OAuthTokens> tokens = from_json(value);
  if (!tokens) {
    warn("ignored the token file " + shown + ": it is not a token file of orvane-mcp");
    return std::nullopt;
  }
  const auto server = value.find("server");
  if (server == value.end() || !server->is_string() ||
      server->get<std::string>() != canonical_url(server_url)) {
    warn("ignored the token file " + shown + ": it belongs to another server");
    return std::nullopt;
  }
  return tokens;
}

void TokenFile::save(const std::string& server_url, const mcp::OAuthTokens& tokens) {
  const fs::path path = path_for(server_url);
  std::string temporary = (directory_ / ".tokens-XXXXXX").string();
  try {
    make_private_directory(directory_);
    Descriptor file{::mkostemp(temporary.data(), O_CLOEXEC)};
    if (file.fd < 0) {
      temporary.clear();
      throw std::system_error(errno, std::generic_category());
    }
    // mkostemp makes 0600 already; said again so that it never depends on that.
    const std::string text = to_json(canonical_url(server_url), tokens).dump(2) + "\n";
    if (::fchmod(file.fd, kFileMode) != 0 || !write_all(file.fd, text) || ::fsync(file.fd) != 0) {
      throw std::system_error(errno, std::generic_category());
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      throw std::system_error(errno, std::generic_category());
    }
    temporary.clear();
    // The rename itself survives a crash only once the directory is synced.
    Descriptor directory{::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (directory.fd >= 0) ::fsync(directory.fd);
  } catch (const std::system_error& error) {
    if (!temporary.empty()) ::unlink(temporary.c_str());
    warn("could not keep the tokens in " + quoted_value(path.string()) + " (" +
         error_text(error.code().value()) + "); they last for this run only");
  }
}

void TokenFile::forget(const std::string& server_url) {
  try {
    remove(server_url);
  } catch (const std::system_error& error) {
    warn("could not remove the refused tokens in " + quoted_value(path_for(server_url).string()) +
         " (" + error_text(error.code().value()) + ")");
  }
}

bool TokenFile::remove(const std::string& server_url) const {
  const fs::path path = path_for(server_url);
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw std::system_error(errno, std::generic_category());
}

}  // namespace orvane::cli
