#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cli/command_line.hpp"
#include "mcp/auth/oauth_config.hpp"

namespace orvane::cli {

// Largest token file read: tokens, a client identity and a few names are far
// smaller, so anything beyond this was not written by this program.
inline constexpr std::size_t max_token_file_bytes = 64 * 1024;

// Where orvane-mcp keeps its files: $XDG_CONFIG_HOME/orvane-mcp when that is
// an absolute path, else $HOME/.config/orvane-mcp. Throws UsageError when
// neither variable gives one.
std::filesystem::path config_directory(const EnvironmentLookup& environment);

// Tokens kept between runs, one JSON file per MCP server in `directory`,
// named after a hash of the server's canonical URL. The directory is made
// (mode 0700) on the first save; each file is written whole to a temporary
// file beside it, synced and renamed over the old one, with mode 0600.
//
// A file that cannot be used (unreadable, corrupt, larger than
// max_token_file_bytes, not a regular file of this user, for another server)
// is ignored with a warning, and one readable by others is made private with
// a warning. A save that fails warns and leaves the tokens in memory only.
// Warnings never hold a token.
//
// Threads: the authorizer calls it from whichever thread runs its flow, never
// two calls at once; it holds no state beyond its settings.
class TokenFile final : public mcp::TokenStore {
 public:
  using Warn = std::function<void(const std::string& message)>;

  // `warn` receives each warning; by default they go to standard error.
  explicit TokenFile(std::filesystem::path directory, Warn warn = {});

  std::optional<mcp::OAuthTokens> load(const std::string& server_url) override;
  void save(const std::string& server_url, const mcp::OAuthTokens& tokens) override;
  void forget(const std::string& server_url) override;

  // The file that holds `server_url`'s tokens.
  std::filesystem::path path_for(const std::string& server_url) const;

  // Removes `server_url`'s file; false when there was none. Throws
  // std::system_error when it exists and cannot be removed.
  bool remove(const std::string& server_url) const;

 private:
  void warn(const std::string& message) const;

  std::filesystem::path directory_;
  Warn warn_;
};

}  // namespace orvane::cli
