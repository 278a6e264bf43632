// The default token store: one process's memory, under a mutex since any client thread may ask.
#include "mcp/auth/token_store.hpp"

#include <map>
#include <mutex>

namespace orvane::mcp {

TokenStore::~TokenStore() = default;

struct InMemoryTokenStore::State {
  std::mutex mutex;
  std::map<std::string, OAuthTokens> tokens;
};

InMemoryTokenStore::InMemoryTokenStore() : state_(std::make_unique<State>()) {}
InMemoryTokenStore::~InMemoryTokenStore() = default;

std::optional<OAuthTokens> InMemoryTokenStore::load(const std::string& server_url) {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->tokens.find(server_url);
  if (found == state_->tokens.end()) return std::nullopt;
  return found->second;
}

void InMemoryTokenStore::save(const std::string& server_url, const OAuthTokens& tokens) {
  std::lock_guard lock(state_->mutex);
  state_->tokens[server_url] = tokens;
}

void InMemoryTokenStore::forget(const std::string& server_url) {
  std::lock_guard lock(state_->mutex);
  state_->tokens.erase(server_url);
}

}  // namespace orvane::mcp
